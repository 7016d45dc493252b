#pragma once
// The program's own files read whole, through io/'s bounded read, for
// every reader of a recorded run (the sessions on disk, the analysis, the
// report, the BIDS export).  No Qt.
#include "formats/resultsreader.h"

#include <string>

namespace psi {

// A whole file of the program's own (at most 1 MiB; ReadBoundedFile in
// io/smallfile.h); throws DataFileError naming the file and the reason.
std::string ReadSmallFile(const std::string& path);

// Reads and parses the results file at `path`.  A file that cannot be read
// throws ResultsFileError("PATH: reason"); a malformed one
// "PATH:LINE: what is wrong".  The records are those of `design`
// (ParseResultsFile).
ResultsFileData ReadResultsFile(const std::string& path, const Design& design = DefaultDesign(),
                                bool fewerAllowed = false);

} // namespace psi
