/*
 * Turns a path into file contents or an exception: one function hands back the raw bytes, the
 * other parses them as a results file, and both put the path in front of the reason.
 */
#include "formats/readfile.h"

#include "formats/datafile.h"
#include "io/smallfile.h"

#include <optional>
#include <utility>

namespace psi {

std::string ReadSmallFile(const std::string& path)
{
    std::string reason;
    std::optional<std::string> bytes = ReadBoundedFile(path, 1 << 20, &reason);
    if (!bytes)
        throw DataFileError(path + ": " + reason);
    return std::move(*bytes);
}

ResultsFileData ReadResultsFile(const std::string& path, const Design& design, bool fewerAllowed)
{
    // A results file has 3438 bytes (87 lines ended by CR LF; 3351 with LF
    // only); anything much larger is something else.
    constexpr std::size_t kMaxResultsBytes = 1 << 20;
    std::string reason;
    const std::optional<std::string> bytes = ReadBoundedFile(path, kMaxResultsBytes, &reason);
    // This test depends on how ReadBoundedFile words its reason for an oversized file.
    if (!bytes)
        throw ResultsFileError(path + ": "
                               + (reason.rfind("more than ", 0) == 0 ? reason + ", too large for a results file"
                                                                      : reason));
    try {
        return ParseResultsFile(*bytes, design, fewerAllowed);
    } catch (const ResultsFileError& e) {
        // The parser's message already begins with the line number, so a bare colon completes
        // PATH:LINE: reason.
        throw ResultsFileError(path + ":" + e.what());
    }
}

} // namespace psi
