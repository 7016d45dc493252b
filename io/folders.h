#pragma once
// Folders: a path split into its folder and its name, the names in a folder
// read, walks below an open folder that follow no link, folders made and
// removed.  The one place the file code does these, every call through the
// system call table (sys.h).  No Qt.
#include "io/fd.h"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace psi::io {

// "a/b/c" is {"a/b", "c"}; a bare name has the parent "", "/c" has "/".
struct PathParts {
    std::string parent;
    std::string base;
};
PathParts SplitPath(std::string_view path);

// The names in the open folder `dir` (read through a descriptor of their
// own, so `dir` is left as it is), or in the folder at `path`, without "."
// and "..", in the system's order: 0, or the system's error (then `names`
// holds what was read before it).
int ListFolder(int dir, std::vector<std::string>& names);
int ListFolder(const std::string& path, std::vector<std::string>& names);

// Walks down `rel` ("a/b", "" for `dir` itself) from the open folder `dir`,
// one name at a time, following no link.  `folder` is the folder reached
// when the whole of `rel` was walked; else `stop` says why not, `reached`
// names the part of `rel` walked up to the name that stopped it, and
// `error` is the system's error for Stop::Error.
struct FolderWalk {
    enum class Stop { None, Missing, Link, File, Other, Error };
    UniqueFd folder;
    Stop stop = Stop::None;
    std::string reached;
    int error = 0;
};
FolderWalk WalkFolders(int dir, std::string_view rel);

// Opens each folder of `rel` below `dir`, making those that are missing
// with `mode`; no link is followed: 0 with the last one in `out`, or the
// system's error.
int MakeFolders(int dir, std::string_view rel, mode_t mode, UniqueFd& out);

// Makes every folder of `path` that is missing (as mkdir -p does): 0, or
// the system's error.
int MakeFolderPath(const std::string& path);

// Removes `name` in `dir` and, when it is a folder, all in it, following no
// link.  Whatever fails is left as it is.
void RemoveTree(int dir, const std::string& name);

} // namespace psi::io
