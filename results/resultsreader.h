#pragma once
// Reading a results file back, for analysing a finished run again.
//
// The reader accepts exactly what the program writes (title line, empty
// line, "Series 1...", records 1..40, "/", empty line, "Series 2...",
// records 1..40, "/"), with CR LF or LF after every line and a full stop or
// a comma as decimal separator.  Every record must be consistent: ir in
// -1..1, ix in 0..30 and x_value equal to 170 + 2*ix with three decimals.
// Anything else is refused with the number of the first offending line and
// what is wrong there; no input, however garbled, makes it crash.  No Qt.
#include "engine/records.h"

#include <array>
#include <string>
#include <string_view>

namespace psi {

struct ResultsFileData {
    std::array<TTrialRec, kTrialsPerSeries> series1{};
    std::array<TTrialRec, kTrialsPerSeries> series2{};
};

// Parses the bytes of a results file.  On success fills `data` and returns
// true; otherwise returns false, leaves `data` unspecified and sets `error`
// to "LINE: what is wrong" (LINE counted from 1).
bool ParseResultsFile(std::string_view bytes, ResultsFileData& data, std::string& error);

// Reads and parses the file at `path`.  A file that cannot be read gives
// "PATH: reason" in `error`; a malformed one "PATH:LINE: what is wrong".
bool ReadResultsFile(const std::string& path, ResultsFileData& data, std::string& error);

} // namespace psi
