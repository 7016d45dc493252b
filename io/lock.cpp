/*
 * Takes an exclusive flock without waiting and returns an object that owns the locked descriptor.
 */
#include "io/lock.h"

#include "io/sys.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>

namespace psi {

std::optional<DataFileLock> DataFileLock::TryLock(const std::string& path)
{
    io::UniqueFd fd(io::Sys().open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (!fd.valid())
        throw LockError(path + ": cannot open: " + std::strerror(errno));
    if (io::Sys().flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return std::nullopt;
        throw LockError(path + ": cannot lock: " + std::strerror(errno));
    }
    // The lock belongs to the open file, so moving the descriptor keeps it; on the earlier exits
    // `fd` closes the file.
    return DataFileLock(std::move(fd));
}

} // namespace psi
