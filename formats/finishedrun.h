#pragma once
// A finished run read back: from a results file, or from a trial data file
// with the files beside it (session file, column description).  The records
// of both series, and what the files record about the run: the labels, the
// start time, the display and whether it was simulated.  psi3-analyze (its
// text, tables, plot and report) and the BIDS export read runs here.  No Qt.
#include "formats/datafile.h"
#include "formats/resultsreader.h"
#include "model/geometry.h"
#include "model/records.h"

#include <optional>
#include <string>
#include <vector>

namespace psi {

struct RecordedRun {
    std::string participant, session, started;  // empty when not recorded
    // The procedure it ran and its hash (trial data; files of earlier
    // versions ran the default).
    std::string procedure, procedureSha256;
    DisplayGeometry geometry;
    bool simulated = false;  // written by psi3-simulate --trial-data
    // Why estimates cannot be given in arcminutes, in a few words ("the
    // viewing distance is not recorded"); empty when geometry.known().
    std::string noArcmin;
};

// For the trial data file `path` (ending in .csv): the labels and the
// display from its column description (same name, .json), or else from its
// session file (.session); the start time and whether it was simulated
// from the session file.  A file that is not trial data (`trialData` false:
// a results file) records none of it.  Files that are missing or cannot be
// read leave the fields empty.
RecordedRun ReadRecordedRun(const std::string& path, bool trialData);

// Whether `path` holds trial data rather than a results file.  A trial data
// file is a CSV table: its first line has commas, which the first line of a
// results file (its title line) never has.  So a trial data file with a
// damaged header (a column missing or added) is still read as trial data
// and refused with what is wrong with it.  Only regular files are looked
// into (a pipe would block).
bool IsTrialDataFile(const std::string& path);

struct FinishedRun {
    std::string path;
    bool trialData = false;  // a trial data file, not a results file
    std::vector<TTrialRec> series1;  // in trial order
    std::vector<TTrialRec> series2;
    // The procedure it ran (trial data: as recorded with it; a results file:
    // the default), and the design the estimates are computed on.
    Procedure procedure;
    // The procedure whose grid the run is analysed under instead of its own
    // (psi3-analyze --procedure), when that is another one.
    std::optional<Procedure> model;
    // The design of the analysis: the procedure's comparisons and trials,
    // on the model's grid (and with its lapse rate) when there is one.
    Design design() const;
    // The trials it ran of those it was to run: fewer only for an
    // unfinished run read with `partial` (a stopping rule's end counts as
    // finished).
    int answered = 0, planned = 0;
    bool unfinished() const { return answered < planned; }
    // "unfinished: 50 of 80 answers", or empty.
    std::string unfinishedLabel() const;
    RecordedRun recorded;
    // What the reader did that the user must be told (each a line naming
    // the file): e.g. the procedure taken from the column description
    // because the session file cannot be read.
    std::vector<std::string> notes;
    // Trial data only: the rows, and the session file when it can be read.
    TrialData rows;
    StoredSessionInfo session;
};

// The one reader of a finished run, for every use of one (psi3-analyze's
// text, tables, plot and report, the BIDS export): the 80 records of a
// results file or of a complete trial data file, and what is recorded
// beside the latter.  The files beside a trial data file must be its own:
// the series order of the session file and of the column description must
// be the rows', their start time the one in the data file's name, and the
// columns described the header's; otherwise the file that does not belong
// is refused with the reason (as is a column description whose labels or
// procedure hash are not the session file's).  The procedure it ran comes
// from whichever of the two is intact, its hash checked; a run whose
// procedure cannot be known is refused, never read as the default's (with
// `analyseUnder`, read as that procedure's, and said in `notes`).  Rows
// the session file records as never written are named.  With `needSession`
// the session file must be there and readable (so only trial data will do).  A file that is neither
// throws ResultsFileError or DataFileError.
// With `partial`, a trial data file with fewer answers than its procedure
// (at least one) is read as well, as an unfinished run.
// With `analyseUnder` (psi3-analyze --procedure), a results file, which
// records no procedure, is read as that procedure's run, and a trial data
// file is analysed on that procedure's grid (`model`) with its own
// comparisons and trials.
FinishedRun ReadFinishedRun(const std::string& path, bool needSession = false, bool partial = false,
                            const Procedure* analyseUnder = nullptr);

// ReadFinishedRun(path, true): a complete trial data file with its session
// file.
FinishedRun ReadFinishedSession(const std::string& path);

} // namespace psi
