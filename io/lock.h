#pragma once
// The advisory lock of a session's files.  No Qt.
//
// One program per session: whoever works with a session (offers it,
// resumes it, appends to it, discards it) holds an exclusive flock on its
// CSV, which is never replaced.  The kernel drops the lock when the process
// ends, however it ends, so a killed program never blocks the resume.
#include "io/fd.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace psi {

// The file to lock cannot be opened or locked; what() is
// "PATH: cannot open: REASON" or "PATH: cannot lock: REASON".
class LockError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DataFileLock {
public:
    // Opens and locks `path` (no links followed).  nullopt when another
    // open file holds the lock; throws LockError when it cannot be opened.
    static std::optional<DataFileLock> TryLock(const std::string& path);
    int fd() const { return fd_.get(); }

private:
    explicit DataFileLock(io::UniqueFd fd) : fd_(std::move(fd)) {}
    io::UniqueFd fd_;
};

} // namespace psi
