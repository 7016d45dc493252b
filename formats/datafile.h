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
// refused with "FILE:LINE: what is wrong".  No Qt.
#include "model/records.h"
#include "model/geometry.h"

#include <sys/types.h>

#include <ctime>

#include <memory>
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
};

// The true observer of a simulated run (psi3-simulate --trial-data).
struct SimulatedObserver {
    double mean = 0, sigma = 0, criterion = 0, lapse = 0;  // pixels; lapse 0..1
    unsigned long long seed = 0;
    bool operator==(const SimulatedObserver&) const = default;
};

struct SessionInfo {
    std::string version;
    std::string started;  // ISO 8601 with offset
    std::string participant;  // labels: ASCII letters and digits, or empty
    std::string session;
    SeriesOrderArray order{};
    DisplayGeometry geometry;  // pixels always; millimetres and distance when known
    double logicalDpi = 0;
    std::optional<SimulatedObserver> simulated;
    bool complete = false;
};

// Why `label` cannot be a participant or session label (which go into file
// names and BIDS names: ASCII letters and digits only, at most 64), naming
// the first character that is not allowed; nullopt when it can.  Empty is
// allowed.
std::optional<std::string> LabelProblem(std::string_view label);

// One CSV row, ended by LF; `withAngles` for the current header, false for
// a file of an earlier version.
std::string FormatTrialRow(const TrialRow& row, bool withAngles = true);
std::string FormatSessionFile(const SessionInfo& info);

// `name` goes into the messages.  Throws DataFileError.
SessionInfo ParseSessionFile(std::string_view text, const std::string& name);

struct TrialData {
    std::vector<TrialRow> rows;
    bool tornLastLine = false;   // a cut-off last line was ignored
    std::size_t completeBytes = 0;  // bytes up to the end of the last whole row
    bool withAngles = true;  // the current header, not an earlier version's
};

// Rows must be trials 1, 2, ... with records counted per series; with an
// order, each row's series must be the order's.  Throws DataFileError.
TrialData ParseTrialData(std::string_view text, const std::string& name,
                         const SeriesOrderArray* order = nullptr);

// The 40 records of each series from a whole experiment's 80 rows; throws
// DataFileError naming `name` if the rows are not a finished experiment.
void RecordsOfCompleteData(const TrialData& data, const std::string& name,
                           std::array<TTrialRec, kTrialsPerSeries>& series1,
                           std::array<TTrialRec, kTrialsPerSeries>& series2);

// One program per session: whoever works with a session (offers it,
// resumes it, appends to it, discards it) holds an exclusive flock on its
// CSV, which is never replaced.  The kernel drops the lock when the process
// ends, however it ends, so a killed program never blocks the resume.
class SessionLock {
public:
    // Opens and locks `dataPath` (no links followed).  nullopt when another
    // open file holds the lock; throws DataFileError when it cannot be opened.
    static std::optional<SessionLock> TryLock(const std::string& dataPath);
    SessionLock(SessionLock&& other) noexcept;
    SessionLock& operator=(SessionLock&& other) noexcept;
    ~SessionLock();
    int fd() const { return fd_; }

private:
    explicit SessionLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The session is held by another running program.
class SessionInUse : public DataFileError {
public:
    using DataFileError::DataFileError;
};

// A session as found on disk, locked while any copy of it lives.
struct Session {
    std::string sessionPath;
    std::string dataPath;
    SessionInfo info;
    TrialData data;
    std::shared_ptr<const SessionLock> lock;
    std::vector<AnsweredTrial> answers() const;
};

// The CSV and the column description that belong to a session file.
std::string DataPathOf(const std::string& sessionPath);
std::string JsonPathOf(const std::string& sessionPath);
// The session file of a trial data file (FILE.csv -> FILE.session); nullopt
// when the name does not end in ".csv".
std::optional<std::string> SessionPathOf(const std::string& dataPath);

// Locks a session, then reads its session file and its CSV.  Throws
// SessionInUse when another program holds it, DataFileError otherwise.
Session LoadSession(const std::string& sessionPath);

// Every session in `dir` that is not complete and that no other program
// holds, newest first, each locked by this process while the result lives.
// A complete session is recognised by its session file alone.  Sessions that
// cannot be read come back with their error, untouched (and locked, when
// their CSV exists, so that they can be discarded safely).  `inUse` counts
// the sessions left out because another program holds them.
struct SessionScan {
    std::string sessionPath;
    std::optional<Session> session;
    std::string error;
    std::shared_ptr<const SessionLock> lock;  // of a damaged session
};
std::vector<SessionScan> FindUnfinishedSessions(const std::string& dir, int* inUse = nullptr);

// Creates `dir` (with its parents) if needed and checks that a file can be
// created in it; otherwise says why not, in words.
std::optional<std::string> DataFolderProblem(const std::string& dir);

// A whole file of the program's own (at most 1 MiB; ReadBoundedFile in
// smallfile.h); throws DataFileError naming the file and the reason.
std::string ReadSmallFile(const std::string& path);

// The local time now as ISO 8601 with milliseconds and offset,
// e.g. 2026-12-15T09:12:08.123+01:00.
std::string IsoLocalTimeNow();
// `secs` (since the epoch) and `milliseconds` in the same form, e.g.
// 2026-12-15T09:12:08.000+01:00.
std::string IsoLocalTime(std::time_t secs, int milliseconds = 0);

// Appends rows to a session's CSV, each on disk before Append returns.
class TrialDataWriter {
public:
    // Creates the files of a new session in `dir` (which must exist): the
    // CSV, then its column description, then the session file.  Throws
    // DataFileError (also for a label that LabelProblem refuses).
    static TrialDataWriter Create(const std::string& dir, const SessionInfo& info);
    // Continues a session after a crash: cuts off a torn last line, then
    // appends after the last whole row.  Shares the session's lock.
    static TrialDataWriter Continue(const Session& session);

    TrialDataWriter(TrialDataWriter&& other) noexcept;
    TrialDataWriter& operator=(TrialDataWriter&& other) noexcept;
    ~TrialDataWriter();

    // A row that cannot be written whole (a full disk) is cut off again, so
    // the file ends with its last whole row, and the writer stops appending:
    // later rows would leave a gap.  Throws DataFileError each time.  The
    // row's visual angle comes from the session's geometry.
    void Append(TrialRow row);
    // False after a failed Append.
    bool appending() const { return appending_; }
    // The results are saved: the session file says so.
    void MarkComplete();
    // The experimenter discarded the results: both files go.
    void Discard();

    const std::string& dataPath() const { return dataPath_; }
    const std::string& sessionPath() const { return sessionPath_; }
    const std::string& jsonPath() const { return jsonPath_; }
    const SessionInfo& info() const { return info_; }

private:
    TrialDataWriter() = default;
    int fd_ = -1;            // appends; holds the session's lock
    off_t size_ = 0;         // bytes up to the end of the last whole row
    bool appending_ = true;
    bool withAngles_ = true;  // the file's layout
    std::string dataPath_;
    std::string sessionPath_;
    std::string jsonPath_;
    SessionInfo info_;
};

// Deletes both files of a session (the experimenter's "discard").  The
// caller holds the session's lock.
void DeleteSession(const std::string& sessionPath);

} // namespace psi
