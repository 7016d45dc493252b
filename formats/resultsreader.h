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
#include "model/records.h"

#include <stdexcept>
#include <vector>
#include <string>
#include <string_view>

namespace psi {

// The core (model/, engine/, results/, session/) reports every error by
// throwing a type that says what went wrong (this one, DataFileError,
// ReplayMismatch, FloatingPointError, or a standard one), whose what() is the
// whole message a caller shows: a refusal cannot be ignored by not looking
// at a return value, and callers that only pass it on need no code for it.
class ResultsFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ResultsFileData {
    std::vector<TTrialRec> series1;  // in trial order
    std::vector<TTrialRec> series2;
};

// Parses the bytes of a results file.  A malformed one throws
// ResultsFileError("LINE: what is wrong"), LINE counted from 1.  The records
// are those of `design` (the default's unless given): each series holds
// its trials per series, or with `fewerAllowed` (a run a stopping rule
// ended) from 1 up to them.
ResultsFileData ParseResultsFile(std::string_view bytes, const Design& design = DefaultDesign(),
                                 bool fewerAllowed = false);

} // namespace psi
