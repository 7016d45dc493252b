#pragma once
// The sessions of a data folder, as the main window deals with them: what is
// unfinished, what each unfinished session is (in plain values, for the
// experimenter's question), and what becomes of it: resumed, kept for later
// or discarded; and a new session whose files go to the folder.  No Qt.
//
//   DataFolder folder(dir);
//   folder.Problem()          why the folder cannot be used, if it cannot
//   folder.FindUnfinished()   the unfinished sessions, each locked
//   folder.New(setup, save)   a new session (started by the experiment window)
//
// The files themselves are read and written by formats/datafile.h.
#include "session/session.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace psi {

// One unfinished session, described.  A session that cannot be read has
// only its problem and its paths; it can be kept or discarded, not resumed.
struct UnfinishedSession {
    bool readable = true;
    std::string problem;       // why it cannot be read
    std::string participant;   // the labels, empty when none was given
    std::string sessionLabel;
    std::string started;       // ISO 8601 with offset
    std::string procedure;     // the name of the procedure it runs
    std::string procedureSha256;
    int answered = 0;          // trials answered and on disk
    int trials = kTrials;      // the most its procedure runs
    // The answers after which its stopping rule ended it (its results not
    // yet saved); 0 when the rule has not.
    int endedByRule = 0;
    std::string dataPath;      // the trial data file
    std::string sessionPath;   // the session file
};

// The unfinished sessions found in a data folder, newest first.  Each stays
// locked (no other program offers or resumes it) until it is resumed, kept
// or discarded, or this list goes.
class UnfinishedSessions {
public:
    UnfinishedSessions(UnfinishedSessions&&) noexcept;
    UnfinishedSessions& operator=(UnfinishedSessions&&) noexcept;
    ~UnfinishedSessions();

    std::size_t size() const { return described_.size(); }
    bool empty() const { return described_.empty(); }
    const UnfinishedSession& operator[](std::size_t i) const { return described_.at(i); }
    // Sessions left out because another running program holds them.
    int HeldElsewhere() const { return heldElsewhere_; }

    // Goes on with session i: fresh engines replay its answers, and its
    // trial data file is appended to.  `progress(n)` after each replayed
    // answer.  Throws ReplayMismatch or DataFileError, and then leaves the
    // files as they are (and locked, so that it can still be discarded).
    std::unique_ptr<ExperimentSession> Resume(std::size_t i, const std::function<void(int)>& progress = {});
    // Session i ended and its results were saved in `resultsFile`, but it
    // could not be marked complete then (a full disk): it is marked now,
    // once the results file is found to hold the answers of its rows; the
    // trials after its last row are recorded as missing from the data file
    // (the results file holds them).  Throws DataFileError, and then leaves
    // the files as they are.
    void MarkComplete(std::size_t i, const std::string& resultsFile);
    // Leaves session i as it is, for later: its lock goes now.
    void Keep(std::size_t i);
    // Deletes the files of session i.  Throws DataFileError.
    void Discard(std::size_t i);

private:
    friend class DataFolder;
    struct Found;
    explicit UnfinishedSessions(std::vector<Found> found, int heldElsewhere);
    Found& found(std::size_t i);

    std::vector<Found> found_;
    std::vector<UnfinishedSession> described_;
    int heldElsewhere_ = 0;
};

class DataFolder {
public:
    // `dir` empty: no folder, nothing is saved per trial.
    explicit DataFolder(std::string dir = {});

    const std::string& Path() const { return dir_; }
    // Creates the folder if needed and checks that a file can be created in
    // it; otherwise says why not.  nullopt for no folder.
    std::optional<std::string> Problem() const;
    // Every session in the folder that is not complete and that no other
    // program holds.  Sessions that cannot be read are among them.
    UnfinishedSessions FindUnfinished() const;
    // A new session, not yet started; its trial data files go to the folder
    // when `perTrialSaving`, else nowhere.
    std::unique_ptr<ExperimentSession> New(const ExperimentSetup& setup, bool perTrialSaving) const;

private:
    std::string dir_;
};

} // namespace psi
