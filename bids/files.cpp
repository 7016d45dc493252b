#include "bids/files.h"

#include "io/folders.h"
#include "io/smallfile.h"
#include "io/sys.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

namespace psi::bids::detail {

using io::Sys;

// Files of the dataset read back (tables, sidecars): far larger ones are
// not the export's.
constexpr std::size_t kMaxRead = std::size_t(16) << 20;

[[noreturn]] void refuse(const std::string& message)
{
    throw ExportError(2, {message});
}

// What `name` in the folder `dir` is; `shown` names it in messages.  A
// link, device or pipe is refused: the export neither follows nor replaces
// one.
Kind kindAt(int dir, const std::string& name, const std::string& shown)
{
    struct stat st {};
    if (Sys().fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return Kind::Missing;
        refuse(shown + ": " + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode))
        refuse(shown + ": a symbolic link; links inside the dataset are not followed");
    if (S_ISDIR(st.st_mode))
        return Kind::Folder;
    if (S_ISREG(st.st_mode))
        return Kind::File;
    refuse(shown + ": not a regular file or folder");
}

Fd openFolderAt(int dir, const std::string& name, const std::string& shown)
{
    const int fd = Sys().openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == ELOOP)
            refuse(shown + ": a symbolic link; links inside the dataset are not followed");
        refuse(shown + ": " + std::strerror(errno));
    }
    return Fd(fd);
}

std::string readFileAt(int dir, const std::string& name, const std::string& shown)
{
    const int raw = Sys().openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (raw < 0) {
        if (errno == ELOOP)
            refuse(shown + ": a symbolic link; links inside the dataset are not followed");
        refuse(shown + ": " + std::strerror(errno));
    }
    const Fd fd(raw);
    std::string reason;
    std::optional<std::string> bytes = ReadBoundedFrom(fd.get(), kMaxRead, &reason);
    if (!bytes)
        refuse(shown + ": " + reason);
    return std::move(*bytes);
}

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> listFolder(int dir, const std::string& shown)
{
    std::vector<std::string> names;
    if (const int err = io::ListFolder(dir, names))
        refuse(shown + ": " + std::strerror(err));
    std::sort(names.begin(), names.end());
    return names;
}

std::string parentOf(const std::string& rel) { return io::SplitPath(rel).parent; }
std::string leafOf(const std::string& rel) { return io::SplitPath(rel).base; }

} // namespace psi::bids::detail
