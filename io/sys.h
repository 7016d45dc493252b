#pragma once
// Every system call of the file code that can fail, in one table.  The
// program uses the C library's functions; a test replaces one entry to make
// a chosen call fail, and so reaches each error path of every writer.  No Qt.
#include <cstddef>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace psi::io {

struct SysCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int dir, const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, std::size_t count);
    ssize_t (*write)(int fd, const void* buffer, std::size_t count);
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
    int (*ftruncate)(int fd, off_t length);
    int (*fchmod)(int fd, mode_t mode);
    int (*flock)(int fd, int operation);
    int (*dupfd)(int fd);                 // fcntl F_DUPFD_CLOEXEC
    int (*setAppend)(int fd);             // fcntl F_SETFL O_APPEND
    int (*stat)(const char* path, struct stat* st);
    int (*lstat)(const char* path, struct stat* st);
    int (*fstat)(int fd, struct stat* st);
    int (*fstatat)(int dir, const char* path, struct stat* st, int flags);
    int (*rename)(const char* from, const char* to);
    int (*renameat2)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
    int (*unlink)(const char* path);
    int (*unlinkat)(int dir, const char* path, int flags);
    int (*mkdirat)(int dir, const char* path, mode_t mode);
    DIR* (*opendir)(const char* path);
    DIR* (*fdopendir)(int fd);
    dirent* (*readdir)(DIR* stream);  // null with errno 0 at the end
};

// The table in use (the C library's functions unless a test replaced some).
SysCalls& Sys();

} // namespace psi::io
