#pragma once
// Reading a whole small file, for every reader of the program's files.  No Qt.
#include <cstddef>
#include <optional>
#include <string>

namespace psi {

// The bytes of the regular file `path`, read to its end but never more than
// `maxBytes` (whatever size the file system reports: files in /proc report 0
// and can be far larger).  Only regular files are opened, as opening a device
// can have effects of its own; a pipe that takes the name in between does
// not block the open.  On failure: nullopt, and *reason says why ("not a
// regular file", "more than N bytes", or the system's reason).
std::optional<std::string> ReadBoundedFile(const std::string& path, std::size_t maxBytes, std::string* reason);

// The same for a file already open as `fd` (opened without blocking), which
// must be a regular file; `fd` stays open.
std::optional<std::string> ReadBoundedFrom(int fd, std::size_t maxBytes, std::string* reason);

// The first bytes of the regular file `path` as one read gives them, at
// most `maxBytes`, for a look at what kind of file it is; nullopt when it is
// not a regular file or cannot be read.  A pipe does not block the open.
std::optional<std::string> ReadFileHead(const std::string& path, std::size_t maxBytes);

} // namespace psi
