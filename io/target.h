#pragma once
// What may be at the path a tool writes an output to (--results, --csv,
// --plot, --report, --trial-data, --bids).  No Qt.
//
// One rule for every output: the path names the file (or folder) itself.
// A symbolic link there is refused, whatever it points to: writing through
// it would replace the file it names somewhere else, and a dangling one
// would be replaced by a file.  Anything else that is not of the kind
// written (a folder where a file goes, a device, a pipe) is refused too.
#include <optional>
#include <string>

namespace psi::io {

enum class OutputKind { File, Folder };

struct TargetProblem {
    bool link = false;  // a symbolic link (what says why: kLinkRefusal)
    std::string what;   // what is there: "a symbolic link", "a folder",
                        // "a regular file", "a device", "a pipe", ...
};

// The end of a tool's message that refuses a link: "OUTPUT" is ...
inline constexpr const char* kLinkRefusal = "a symbolic link; outputs are never written through a link";

// Why `path` cannot take an output of `kind`, seen with lstat through the
// system call table; nullopt when nothing is there, when it is of that kind,
// or when lstat itself fails (the write then says why).
std::optional<TargetProblem> OutputTargetProblem(const std::string& path, OutputKind kind);

} // namespace psi::io
