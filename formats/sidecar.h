#pragma once
// The column description next to each trial data file (psi3-....json),
// BIDS style: the task, the program, the series order, the grid and prior,
// the presentation, the display geometry and, for every column of the CSV,
// its long name, description, units and (for the answer) its levels.  The
// BIDS export describes its columns from the same table.  No Qt.
#include "formats/datafile.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace psi {

inline constexpr const char* kTaskName = "linelength";

struct ColumnDescription {
    std::string name;
    std::string longName;
    std::string description;
    std::string units;  // empty when the column has none
};

// Every column of the trial data file of procedure `p` (kTrialDataHeader,
// or kTrialDataHeaderWithStimuli when RowsWithStimuli), in its order, with
// the procedure's numbers of trials and comparisons and its unit.
std::vector<ColumnDescription> TrialColumns(const Procedure& p = Procedure{});

// The answer codes and the captions of their buttons.
struct AnswerLevel {
    int code;
    const char* caption;
};
const std::vector<AnswerLevel>& AnswerLevels();

// The sidecar of a session (UTF-8 JSON, two-space indent, LF).
std::string FormatJsonSidecar(const StoredSessionInfo& info);

// What a reader of the data needs from a sidecar.  Throws DataFileError
// naming `name` when the text is not such a sidecar.
struct JsonSidecar {
    std::string participant, session;
    DisplayGeometry geometry;
    // What says which run it describes; empty when not given.
    std::string started;
    std::optional<SeriesOrderArray> order;
    std::vector<std::string> columns;  // the columns described, in its order
    // The procedure the session ran and the hash recorded with it; none in
    // the files of earlier versions.
    std::optional<Procedure> procedure;
    std::string procedureSha256;
};
JsonSidecar ParseJsonSidecar(std::string_view text, const std::string& name);

} // namespace psi
