#pragma once
// The file code's low-level pieces: an owned file descriptor, a write of all
// bytes and the flush of a folder, each through the system call table
// (sys.h).  No Qt.
#include <string>
#include <string_view>
#include <utility>

namespace psi::io {

// Owns an open file descriptor and closes it once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up the descriptor without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (a failure of that close is not seen) and
    // holds `fd` instead.
    void reset(int fd = -1);
    // Closes the descriptor held: 0, or the system's error.
    int close();

private:
    int fd_ = -1;
};

// Writes all of `bytes` to `fd`, again after an interruption; false with
// errno set on failure (EIO when nothing more can be written).
bool WriteAll(int fd, std::string_view bytes);

// Flushes the open folder `dir`, so that a rename or a new file in it lasts:
// 0, or the system's error.  EINVAL (a file system that cannot flush a
// folder) counts as flushed.
int SyncFolder(int dir);
// The same for the folder at `path`; *opening tells whether opening it
// failed (rather than the flush).
int SyncFolder(const std::string& path, bool* opening = nullptr);

// The folder part of `path`: "." for a bare name, "/" for a file in the root.
std::string FolderOf(const std::string& path);

} // namespace psi::io
