#include "io/smallfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace psi {

std::optional<std::string> ReadBoundedFile(const std::string& path, std::size_t maxBytes, std::string* reason)
{
    auto fail = [&](const std::string& why) -> std::optional<std::string> {
        if (reason)
            *reason = why;
        return std::nullopt;
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return fail("not a regular file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(std::strerror(errno));
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    // At most one byte more than the cap is read.
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const std::size_t want = std::min<std::size_t>(sizeof buffer, maxBytes + 1 - bytes.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail(std::strerror(err));
        }
        if (n == 0)
            break;
        bytes.append(buffer, std::size_t(n));
        if (bytes.size() > maxBytes) {
            ::close(fd);
            return fail("more than " + std::to_string(maxBytes) + " bytes");
        }
    }
    ::close(fd);
    return bytes;
}

} // namespace psi
