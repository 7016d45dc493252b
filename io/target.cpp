/*
 * Looks at what is at an output path, without following a link, and names whatever stands in the
 * way.
 */
#include "io/target.h"

#include "io/sys.h"

#include <sys/stat.h>

namespace psi::io {

std::optional<TargetProblem> OutputTargetProblem(const std::string& path, OutputKind kind)
{
    struct stat st {};
    if (Sys().lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    // Since lstat describes the link itself, a link to a regular file ends here and not as an
    // acceptable File.
    if (S_ISLNK(st.st_mode))
        return TargetProblem{true, "a symbolic link"};
    // A folder passes for Folder but goes on to "a folder" below for File; a regular file the
    // other way round.
    if (kind == OutputKind::File ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode))
        return std::nullopt;
    if (S_ISREG(st.st_mode))
        return TargetProblem{false, "a regular file"};
    if (S_ISDIR(st.st_mode))
        return TargetProblem{false, "a folder"};
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return TargetProblem{false, "a device"};
    if (S_ISFIFO(st.st_mode))
        return TargetProblem{false, "a pipe"};
    if (S_ISSOCK(st.st_mode))
        return TargetProblem{false, "a socket"};
    return TargetProblem{false, "a special file"};
}

} // namespace psi::io
