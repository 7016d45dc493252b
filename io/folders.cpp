/*
 * Splits paths and lists, walks, makes and removes folders. WalkFolders and MakeFolders share one
 * scheme: eachName cuts the relative path into names, and each name is opened relative to the
 * descriptor of the folder before it, so a folder renamed meanwhile does not divert the walk. Both
 * start from a descriptor of their own and leave the caller's open. RemoveTree takes its entries
 * from ListFolder and calls itself for folders inside.
 */
#include "io/folders.h"

#include "io/sys.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace psi::io {

PathParts SplitPath(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {"", std::string(path)};
    // A slash at 0 is kept as the parent, or "/c" would look like a bare name. "a/b/" gives "a/b"
    // and an empty base.
    return {std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

namespace {

// The one loop that reads a folder; closes `stream`.
int readNames(DIR* stream, std::vector<std::string>& names)
{
    int err = 0;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared before each
        // call tells them apart.
        errno = 0;
        const dirent* e = Sys().readdir(stream);
        if (!e) {
            err = errno;
            break;
        }
        const std::string_view name = e->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(stream);
    return err;
}

// Calls `step` for each name of `rel`, with the part walked so far; stops
// when it returns false.
template <typename Step>
void eachName(std::string_view rel, Step step)
{
    // For "a/b" the step gets ("a", "a"), then ("b", "a/b"). An empty `rel` gives no call and a
    // trailing slash adds none, but a doubled slash passes an empty name.
    std::size_t start = 0;
    while (start < rel.size()) {
        const std::size_t slash = rel.find('/', start);
        const std::string_view part = rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
        const std::string_view done = rel.substr(0, slash == std::string_view::npos ? rel.size() : slash);
        if (!step(std::string(part), std::string(done)))
            return;
        start = slash == std::string_view::npos ? rel.size() : slash + 1;
    }
}

} // namespace

int ListFolder(int dir, std::vector<std::string>& names)
{
    // Opened anew rather than duplicated, as a duplicate would share the read position of `dir`.
    // Once fdopendir succeeds the stream owns `copy`, and closedir closes it.
    const int copy = Sys().openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    DIR* stream = copy >= 0 ? Sys().fdopendir(copy) : nullptr;
    if (!stream) {
        const int err = errno;
        if (copy >= 0)
            Sys().close(copy);
        return err;
    }
    return readNames(stream, names);
}

int ListFolder(const std::string& path, std::vector<std::string>& names)
{
    DIR* stream = Sys().opendir(path.c_str());
    if (!stream)
        return errno;
    return readNames(stream, names);
}

FolderWalk WalkFolders(int dir, std::string_view rel)
{
    FolderWalk walk;
    UniqueFd current(Sys().openat(dir, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!current.valid()) {
        walk.stop = errno == ELOOP ? FolderWalk::Stop::Link : FolderWalk::Stop::Error;
        walk.error = errno;
        return walk;
    }
    eachName(rel, [&](const std::string& part, const std::string& done) {
        // Set before the checks, so it includes the name that stops the walk.
        walk.reached = done;
        struct stat st {};
        if (Sys().fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            walk.stop = errno == ENOENT ? FolderWalk::Stop::Missing : FolderWalk::Stop::Error;
            walk.error = errno;
        } else if (S_ISLNK(st.st_mode)) {
            walk.stop = FolderWalk::Stop::Link;
        } else if (S_ISREG(st.st_mode)) {
            walk.stop = FolderWalk::Stop::File;
        } else if (!S_ISDIR(st.st_mode)) {
            walk.stop = FolderWalk::Stop::Other;
        } else {
            // The name may have changed since fstatat; O_NOFOLLOW makes the open fail rather than
            // follow a link put there meanwhile.
            const int next = Sys().openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
            if (next >= 0) {
                current = UniqueFd(next);
                return true;
            }
            walk.stop = errno == ELOOP ? FolderWalk::Stop::Link : FolderWalk::Stop::Error;
            walk.error = errno;
        }
        return false;
    });
    if (walk.stop == FolderWalk::Stop::None)
        walk.folder = std::move(current);
    return walk;
}

int MakeFolders(int dir, std::string_view rel, mode_t mode, UniqueFd& out)
{
    UniqueFd current(Sys().openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!current.valid())
        return errno;
    int err = 0;
    eachName(rel, [&](const std::string& part, const std::string&) {
        if (Sys().mkdirat(current.get(), part.c_str(), mode) != 0 && errno != EEXIST) {
            err = errno;
            return false;
        }
        // EEXIST does not say what is there. This open does: it fails for a file or a link.
        const int next = Sys().openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (next < 0) {
            err = errno;
            return false;
        }
        current = UniqueFd(next);
        return true;
    });
    // On failure `out` is untouched, and folders already made stay.
    if (err == 0)
        out = std::move(current);
    return err;
}

int MakeFolderPath(const std::string& path)
{
    // The search starts at 1 to pass over a leading slash: "/a/b" makes "/a", then "/a/b". The
    // last turn, with no slash left, takes the whole path.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (!prefix.empty() && prefix.back() != '/' && Sys().mkdirat(AT_FDCWD, prefix.c_str(), 0777) != 0
            && errno != EEXIST) {
            // A folder there already (some systems say so with another error).
            const int err = errno;
            // The error of mkdirat is kept first, as stat may overwrite errno. stat follows links,
            // so a link to a folder passes here.
            struct stat st {};
            if (Sys().stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return err;
        }
        if (slash == std::string::npos)
            return 0;
    }
}

void RemoveTree(int dir, const std::string& name)
{
    const int raw = Sys().openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (raw >= 0) {
        const UniqueFd fd(raw);
        std::vector<std::string> entries;
        ListFolder(fd.get(), entries);
        // Each entry is first unlinked as a file, which removes a link itself and not what it
        // names. Only an error that a folder gives leads to the descent.
        for (const std::string& entry : entries)
            if (Sys().unlinkat(fd.get(), entry.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
                RemoveTree(fd.get(), entry);
    }
    // Comes last because only an empty folder can be removed; if something inside is left, the
    // folder stays too.
    Sys().unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

} // namespace psi::io
