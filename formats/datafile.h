#pragma once
// The per-trial data file: every answer on disk as it is given.
//
// When an experiment starts, two files are created in the data folder:
//
//   psi3-YYYYMMDD-HHMMSS.csv      one row per answered trial (tidy CSV)
//   psi3-YYYYMMDD-HHMMSS.session  the session's constants and its status
//   psi3-YYYYMMDD-HHMMSS.json     every column described (sidecar.h)
//
// With a participant and a session label the names carry them:
// psi3-sub-P01-ses-2-YYYYMMDD-HHMMSS.csv (either label may be left out).
//
// The CSV has a header row and gets one row appended per answer, written
// with a single write() and on disk (fdatasync) before the program moves on;
// earlier rows are never rewritten.  The session file holds what does not
// change during the session (program version, start time, participant and
// session labels, the whole series order, the display's size in pixels and
// millimetres, its refresh rate and the viewing distance) and
// "status=running"; it is replaced
// atomically by one with "status=complete" once the results file is saved,
// so an unfinished experiment is a fact on disk.  After a crash the recorded
// answers are replayed into fresh engines and the experiment goes on
// (ExperimentRun, Replay).
//
// A reader accepts a torn last line (a power cut in the middle of a write)
// by ignoring it; anything else that is not what the program writes is
// refused with "FILE:LINE: what is wrong".  Here are the texts and the
// names; session/store.h has the files on disk.  No Qt, no file system.
#include "model/records.h"
#include "formats/text.h"
#include "model/geometry.h"
#include "formats/procedure.h"
#include "formats/stimuli.h"

#include <cstdint>
#include <ctime>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace psi {

// x_value is the nominal comparison length in pixels, x_drawn_px the pixel
// columns drawn (DrawnColumns) and x_arcmin their visual angle, empty when
// the display geometry is unknown.
inline constexpr const char* kTrialDataHeader =
    "trial,series,record,ix,x_value,x_drawn_px,x_arcmin,answer,response_ms,standard_ms,comparison_ms,time";
// Procedures in visual angle or with position jitter: the same columns, then
// what was drawn of the standard and the trial's shift.  x_value is then the
// nominal comparison in the procedure's unit (pixels or arcmin), x_drawn_px
// and x_arcmin what was drawn.
inline constexpr const char* kTrialDataHeaderWithStimuli =
    "trial,series,record,ix,x_value,x_drawn_px,x_arcmin,answer,response_ms,standard_ms,comparison_ms,time,"
    "standard_value,standard_drawn_px,standard_arcmin,jitter_px";
// Files of earlier versions: read, and a resumed one goes on in its own
// layout.
inline constexpr const char* kTrialDataHeaderWithoutAngles =
    "trial,series,record,ix,x_value,answer,response_ms,standard_ms,comparison_ms,time";

class DataFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TrialRow {
    AnsweredTrial answer;       // trial, series, record, ix, answer code
    double responseMs = 0;      // answer buttons shown -> click
    double standardMs = 0;      // how long the standard line was on screen
    double comparisonMs = 0;    // how long the comparison line was on screen
    std::string time;           // when the answer was given, ISO 8601 with offset
    std::optional<double> xArcmin;  // the comparison's visual angle, when known
    // Written in kTrialDataHeaderWithStimuli when set.
    std::optional<StimulusColumns> stimuli;
};

// The true observer of a simulated run (psi3-simulate --trial-data).
struct SimulatedObserver {
    double mean = 0, sigma = 0, criterion = 0, lapse = 0;  // pixels; lapse 0..1
    unsigned long long seed = 0;
    bool operator==(const SimulatedObserver&) const = default;
};

struct StoredSessionInfo {
    std::string version;
    std::string started;  // ISO 8601 with offset
    std::string participant;  // labels: ASCII letters and digits, or empty
    std::string session;
    SeriesOrderArray order = SeriesOrderArray(kTrials + 1);
    DisplayGeometry geometry;  // pixels always; millimetres and distance when known
    double logicalDpi = 0;
    std::optional<SimulatedObserver> simulated;
    // What it runs: the procedure (whole in the column description) and
    // the hash of its canonical text (in the session file).  Files of
    // earlier versions ran the default.
    Procedure procedure;
    std::string procedureSha256 = ProcedureSha256(Procedure{});
    bool complete = false;
    // Written at the end only.  The results file saved, as its name is
    // shown (Printable); empty when none is known.
    std::string resultsFile;
    // The trials whose rows could not be written (a full disk), ascending,
    // and why; the results file holds their answers.
    std::vector<int> rowsMissing;
    std::string rowsMissingReason;
    // When the procedure's stopping rule ended the session: the trials it
    // ran (fewer than the procedure's maximum); 0 otherwise.
    int trialsRun = 0;
    // The seed of each trial's position jitter: in the session file only
    // when the procedure shifts the lines.
    std::optional<std::uint64_t> jitterSeed;
};

// Trial numbers as ranges, "57-80" or "3,57-80"; empty for none.
std::string TrialRanges(const std::vector<int>& trials);

// Why `label` cannot be a participant or session label (which go into file
// names and BIDS names: ASCII letters and digits only, at most 64), naming
// the first character that is not allowed; nullopt when it can.  Empty is
// allowed.
std::optional<std::string> LabelProblem(std::string_view label);

// One CSV row, ended by LF; `withAngles` for the current header, false for
// a file of an earlier version; a row with `stimuli` in
// kTrialDataHeaderWithStimuli.  x_value is the comparison of `design`.
std::string FormatTrialRow(const TrialRow& row, bool withAngles = true, const Design& design = DefaultDesign());
std::string FormatSessionFile(const StoredSessionInfo& info);

// `name` goes into the messages.  Throws DataFileError.
StoredSessionInfo ParseSessionFile(std::string_view text, const std::string& name);

struct TrialData {
    std::vector<TrialRow> rows;
    bool tornLastLine = false;   // a cut-off last line was ignored
    std::size_t completeBytes = 0;  // bytes up to the end of the last whole row
    bool withAngles = true;  // the current header, not an earlier version's
    bool withStimuli = false;  // kTrialDataHeaderWithStimuli
    // The file's header.
    const char* header() const
    {
        return withStimuli ? kTrialDataHeaderWithStimuli : withAngles ? kTrialDataHeader : kTrialDataHeaderWithoutAngles;
    }
};

// Whether `line` (without its end) is the header of a trial data file of
// this or an earlier version.
bool IsTrialDataHeader(std::string_view line);

// Rows must be trials 1, 2, ... with records counted per series, within
// the trials and comparisons of `design` (the default's without one); with
// an order, each row's series must be the order's.  With `stimuli` (the
// session's lines), the layout must be the one its procedure writes and
// each row must record the lines it gives.  Throws DataFileError.
TrialData ParseTrialData(std::string_view text, const std::string& name,
                         const SeriesOrderArray* order = nullptr, const Design* design = nullptr,
                         const SessionStimuli* stimuli = nullptr);

// The records of each series from a whole experiment's `trials` rows (80
// for the default; fewer when a stopping rule ended it); throws
// DataFileError naming `name` if the rows are not a finished experiment.
void RecordsOfCompleteData(const TrialData& data, const std::string& name, std::vector<TTrialRec>& series1,
                           std::vector<TTrialRec>& series2, int trials = kTrials);

// The CSV and the column description that belong to a session file.
std::string DataPathOf(const std::string& sessionPath);
std::string JsonPathOf(const std::string& sessionPath);
// The session file of a trial data file (FILE.csv -> FILE.session); nullopt
// when the name does not end in ".csv".
std::optional<std::string> SessionPathOf(const std::string& dataPath);

// The name of a new session's files without the extension:
// psi3-[sub-P-][ses-S-]YYYYMMDD-HHMMSS from the labels and the start time
// (info.started; the local time `secs` when that is not an ISO 8601 time),
// with "-N" after it for the N-th session started in that second (N > 1).
// The labels must be ones that LabelProblem allows.
std::string SessionFileStem(const StoredSessionInfo& info, std::time_t secs, int n);

// The YYYYMMDD-HHMMSS in a data file's name (psi3-...-YYYYMMDD-HHMMSS[-N].csv;
// text.h has the stamps themselves); nullopt when there is none.
std::optional<std::string> FileStampOfName(std::string_view dataPath);


} // namespace psi
