/*
 * Reads small files through the system call table, with a cap on the size. The readers first make
 * sure of a regular file and give nullopt on failure. Reading by path opens the file and hands the
 * descriptor to the reader for open files, which checks it again.
 */
#include "io/smallfile.h"

#include "io/fd.h"
#include "io/sys.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace psi {

using io::Sys;

namespace {

// Lets a failing step set the reason and return in one statement; `reason` may be null, and the
// caller then gets nullopt alone.
std::optional<std::string> fail(std::string* reason, const std::string& why)
{
    if (reason)
        *reason = why;
    return std::nullopt;
}

} // namespace

std::optional<std::string> ReadBoundedFile(const std::string& path, std::size_t maxBytes, std::string* reason)
{
    struct stat st {};
    if (Sys().stat(path.c_str(), &st) != 0)
        return fail(reason, std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return fail(reason, "not a regular file");
    const io::UniqueFd fd(Sys().open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
    if (!fd.valid())
        return fail(reason, std::strerror(errno));
    return ReadBoundedFrom(fd.get(), maxBytes, reason);
}

std::optional<std::string> ReadBoundedFrom(int fd, std::size_t maxBytes, std::string* reason)
{
    // Checked on the descriptor too, since the name may have come to mean another file between the
    // stat and the open in ReadBoundedFile.
    struct stat st {};
    if (Sys().fstat(fd, &st) != 0)
        return fail(reason, std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return fail(reason, "not a regular file");
    // At most one byte more than the cap is read.
    std::string bytes;
    char buffer[65536];
    for (;;) {
        // With a cap of 100000 and full reads, `want` is 65536, then 34465: the 100001st byte, if
        // there is one, proves the file too long.
        const std::size_t want = std::min<std::size_t>(sizeof buffer, maxBytes + 1 - bytes.size());
        const ssize_t n = Sys().read(fd, buffer, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(reason, std::strerror(errno));
        if (n == 0)
            break;
        bytes.append(buffer, std::size_t(n));
        if (bytes.size() > maxBytes)
            return fail(reason, "more than " + std::to_string(maxBytes) + " bytes");
    }
    return bytes;
}

std::optional<std::string> ReadFileHead(const std::string& path, std::size_t maxBytes)
{
    const io::UniqueFd fd(Sys().open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
    struct stat st {};
    if (!fd.valid() || Sys().fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string head(maxBytes, '\0');
    const ssize_t n = Sys().read(fd.get(), head.data(), head.size());
    if (n < 0)
        return std::nullopt;
    head.resize(static_cast<std::size_t>(n));
    return head;
}

} // namespace psi
