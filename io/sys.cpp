/*
 * Holds the one table of system calls that the file code goes through, built on first use.
 */
#include "io/sys.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace psi::io {

SysCalls& Sys()
{
    // Entries are matched to the fields of SysCalls by position, so both lists must keep one
    // order: fsync and fdatasync have the same type, and a swap would compile. open and openat are
    // variadic and need a lambda to fit their field's type.
    static SysCalls calls = {
        [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
        [](int dir, const char* path, int flags, mode_t mode) { return ::openat(dir, path, flags, mode); },
        ::close,
        ::read,
        ::write,
        ::fsync,
        ::fdatasync,
        ::ftruncate,
        ::fchmod,
        ::flock,
        [](int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); },
        [](int fd) { return ::fcntl(fd, F_SETFL, O_APPEND); },
        ::stat,
        ::lstat,
        ::fstat,
        ::fstatat,
        ::rename,
        [](int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
            return ::renameat2(fromDir, from, toDir, to, flags);
        },
        ::unlink,
        ::unlinkat,
        ::mkdirat,
        ::opendir,
        ::fdopendir,
        ::readdir,
    };
    return calls;
}

} // namespace psi::io
