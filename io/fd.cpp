/*
 * Wraps closing, writing and flushing of descriptors so that failures come back as errno values or
 * false. The path form of SyncFolder opens the folder, then hands its descriptor to the other
 * form.
 */
#include "io/fd.h"

#include "io/folders.h"
#include "io/sys.h"

#include <cerrno>
#include <fcntl.h>

namespace psi::io {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0)
        Sys().close(fd_);
    fd_ = fd;
}

int UniqueFd::close()
{
    if (fd_ < 0)
        return EBADF;
    // Emptied before the close, so that the destructor cannot close the same number again even
    // when this one fails.
    return Sys().close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = Sys().write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        // A write may take only part: after 3 of 10 bytes the loop goes on with the other 7.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int SyncFolder(int dir)
{
    if (Sys().fsync(dir) == 0 || errno == EINVAL)
        return 0;
    return errno;
}

int SyncFolder(const std::string& path, bool* opening)
{
    const UniqueFd dir(Sys().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (opening)
        *opening = !dir.valid();
    if (!dir.valid())
        return errno;
    return SyncFolder(dir.get());
}

std::string FolderOf(const std::string& path)
{
    std::string parent = SplitPath(path).parent;
    // An empty path could not be opened; "." can.
    return parent.empty() ? "." : parent;
}

} // namespace psi::io
