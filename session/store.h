#pragma once
// The program's files on disk.  The sessions: the trial data file, its
// column description and its session file of each session (formats/datafile.h
// has their text), found, locked, read, written row by row and deleted; and
// the reading of a results file.  No Qt.
#include "formats/datafile.h"
#include "formats/readfile.h"
#include "io/lock.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace psi {

// The session is held by another running program.
class StoredSessionInUse : public DataFileError {
public:
    using DataFileError::DataFileError;
};

// A session as found on disk, locked while any copy of it lives.
struct StoredSession {
    std::string sessionPath;
    std::string dataPath;
    StoredSessionInfo info;
    TrialData data;
    std::shared_ptr<const DataFileLock> lock;
    std::vector<AnsweredTrial> answers() const;
};

// The lines a stored session draws, from its procedure and recorded
// geometry and jitter seed.  Throws DataFileError naming `sessionPath` when
// they cannot be drawn or the seed is missing.
SessionStimuli StoredStimuli(const StoredSessionInfo& info, const std::string& sessionPath);

// Locks a session, then reads its session file and its CSV.  Throws
// StoredSessionInUse when another program holds it, DataFileError otherwise.
StoredSession LoadStoredSession(const std::string& sessionPath);

// Every session in `dir` that is not complete and that no other program
// holds, newest first, each locked by this process while the result lives.
// A complete session is recognised by its session file alone.  Sessions that
// cannot be read come back with their error, untouched (and locked, when
// their CSV exists, so that they can be discarded safely).  `inUse` counts
// the sessions left out because another program holds them.
struct FoundSession {
    std::string sessionPath;
    std::optional<StoredSession> session;
    std::string error;
    std::shared_ptr<const DataFileLock> lock;  // of a damaged session
};
std::vector<FoundSession> FindUnfinishedSessions(const std::string& dir, int* inUse = nullptr);

// Creates `dir` (with its parents) if needed and checks that a file can be
// created in it; otherwise says why not, in words.
std::optional<std::string> DataFolderProblem(const std::string& dir);

// Appends rows to a session's CSV, each on disk before Append returns.
class TrialDataWriter {
public:
    // Creates the files of a new session in `dir` (which must exist): the
    // CSV, then its column description, then the session file.  Throws
    // DataFileError (also for a label that LabelProblem refuses).
    static TrialDataWriter Create(const std::string& dir, const StoredSessionInfo& info);
    // Continues a session after a crash: cuts off a torn last line, then
    // appends after the last whole row.  Shares the session's lock.
    static TrialDataWriter Continue(const StoredSession& session);

    TrialDataWriter(TrialDataWriter&& other) noexcept = default;
    TrialDataWriter& operator=(TrialDataWriter&& other) noexcept = default;

    // Each row goes to the file after every earlier one.  A row that cannot
    // be written whole (a full disk) is cut off again, so the file ends with
    // its last whole row, and is kept with every later one: they are tried
    // again, in order, at each Append, at Flush and at MarkComplete, so that
    // a disk that frees up in time leaves a complete file.  Throws
    // DataFileError while rows are waiting.  The row's visual angle comes
    // from the session's geometry.
    void Append(TrialRow row);
    // Tries the waiting rows again; whether all are on disk now.
    bool Flush();
    // The trials whose rows are not on disk yet, ascending.
    std::vector<int> Waiting() const;
    // The results are saved in `resultsFile` (empty when not known): the
    // session file says so, with the trials whose rows are still not
    // written and why.  Throws DataFileError.
    // `trialsRun`: the trials a stopping rule ended the session after (0
    // when it ran them all).
    void MarkComplete(const std::string& resultsFile = {}, int trialsRun = 0);
    // The experimenter discarded the results: both files go.
    void Discard();

    const std::string& dataPath() const { return dataPath_; }
    const std::string& sessionPath() const { return sessionPath_; }
    const std::string& jsonPath() const { return jsonPath_; }
    const StoredSessionInfo& info() const { return info_; }

private:
    TrialDataWriter() = default;
    bool writeWaiting();

    io::UniqueFd fd_;        // appends; holds the session's lock
    off_t size_ = 0;         // bytes up to the end of the last whole row
    std::vector<TrialRow> waiting_;  // not on disk yet, in order
    std::string lastError_;  // why the first waiting row was not written
    bool stuck_ = false;     // a cut-off row could not be removed: no more writes
    bool withAngles_ = true;  // the file's layout (rows with stimuli: see stimuli_)
    SessionStimuli stimuli_;  // the lines the rows record
    Design design_;           // of info_.procedure: the rows' comparisons, worked out once
    std::string dataPath_;
    std::string sessionPath_;
    std::string jsonPath_;
    StoredSessionInfo info_;
};

// A finished session whose files are whole before any of them is in place
// (a simulated run): `write` gets a writer of a new session (as Create)
// whose files are in a hidden folder ".psi3-run-XXXXXXXX" inside `dir`, and
// makes the session complete.  Then its column description, its session
// file and, last, its trial data file are renamed into `dir`, under names
// no file there has, so a trial data file is never there without its two
// files.  SIGINT, SIGTERM and SIGHUP remove the hidden folder before the
// renames and wait for them once they begin; a failure takes back what was
// renamed.  Returns the trial data file's path; throws DataFileError.
std::string WriteWholeSession(const std::string& dir, const StoredSessionInfo& info,
                              const std::function<void(TrialDataWriter&)>& write);

// What a program killed while writing a whole session left in `dir`: a
// session stopped while its files were renamed into place is finished (its
// trial data file follows its session file), any other hidden folder of an
// unfinished write is removed.  One held by a running program is left
// alone.  Returns what was done, one line each, naming the files.
std::vector<std::string> RecoverWholeSessions(const std::string& dir);

// The answers after which its procedure's stopping rule ended a session
// (from its session file, else from its answers replayed); 0 when the rule
// has not ended it.
int TrialsRunOf(const StoredSession& session);

// Marks a session found unfinished as complete, its results saved in
// `resultsFile` (which the caller has checked): the session file says so,
// and names the trials after the last row on disk as missing, for `why`.
// The caller holds the session's lock.  Throws DataFileError.
void MarkStoredSessionComplete(const StoredSession& session, const std::string& resultsFile,
                               const std::string& why);

// Deletes both files of a session (the experimenter's "discard").  The
// caller holds the session's lock.
void DeleteStoredSession(const std::string& sessionPath);

} // namespace psi
