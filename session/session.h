#pragma once
// One observer's session: both engines, the run of 80 trials and the trial
// data file, owned together, so that an answer goes to its engine and to the
// disk in one step and nothing can be freed in the wrong order.  No Qt.
//
//   new:     ExperimentSession(dataDir)  two fresh engines, nothing chosen yet
//            Start(display)              the series order is shuffled, both
//                                        engines choose their first
//                                        stimulus; the data files are created
//   resumed: Resume(found)               fresh engines replay the recorded
//                                        answers; the data file goes on
//   each trial: Answer(ir, times)        recorded, then on disk
//               ChooseNext()             the answered series' next stimulus
//   at the end: FinalEstimates(), Records1/2() for the results file, then
//               MarkComplete() once it is saved, or Discard()
//
// The windows only draw, time and ask: the main window gets a new or a
// resumed session from the data folder (sessions.h) and hands it to the
// experiment window, which passes the observer's answers in.  The crash test
// drives the same object.
#include "session/store.h"
#include "session/experimentrun.h"
#include "engine/final.h"
#include "engine/tpsi.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace psi {

// What the display reports when the experiment starts.
struct DisplayInfo {
    int widthPx = 0;
    int heightPx = 0;
    double logicalDpi = 0;
    double reportedWidthMm = 0;  // the system's physical size, 0 = nothing
    double reportedHeightMm = 0;
    double refreshHz = 0;        // 0 = unknown
    // The width of the area the lines are drawn in (the experiment
    // window's), 0 when it is the screen's.
    int areaWidthPx = 0;
};

// Fills the response table every engine reads, passing on its progress
// lines; the window shows them while the table fills.
void PrepareResponseTable(const LineSink& progress);

// The seed of a new session's series order: the system clock's reading.
std::uint64_t SeedFromClock();

// What the experimenter gives before the session: whose session it is, and
// the lab's set-up that the system cannot know.
struct ExperimentSetup {
    std::string participant;  // ASCII letters and digits, or empty (LabelProblem)
    std::string sessionLabel;
    double screenWidthMm = 0;      // overrides the reported width when > 0
    double viewingDistanceCm = 0;  // 0 = unknown
    Procedure procedure;           // what the session runs (ProcedureNotRunnable)
};

// Why this version cannot run `p` in a session: it runs two series of
// whole-pixel lengths or of visual angles (any grid, comparisons, trials,
// stopping rule, pauses, plots, keys, jitter and seed).  "/pointer:
// reason", or nullopt when it can.
std::optional<std::string> ProcedureNotRunnable(const Procedure& p);

// The display geometry a session of `setup` records on `display`: the
// experimenter's width when given, else a plausible reported one; the
// viewing distance typed.
DisplayGeometry GeometryOf(const ExperimentSetup& setup, const DisplayInfo& display);

// Why the procedure's lines cannot be shown on `display` (visual angles
// without the screen's width or the viewing distance, comparisons that would
// draw alike, lines that do not fit with their jitter); nullopt when they
// can.  Asked before a session is started; Start refuses the same.
std::optional<std::string> DisplayProblem(const ExperimentSetup& setup, const DisplayInfo& display);

// How long each part of a trial took, from the window's clock.
struct TrialTimes {
    double responseMs = 0;    // answer buttons shown -> click
    double standardMs = 0;    // the standard line on the screen
    double comparisonMs = 0;  // the comparison line on the screen
};

class ExperimentSession {
public:
    // A new session; its trial data files go to `dataDir` (none when empty).
    explicit ExperimentSession(std::string dataDir, ExperimentSetup setup = {});
    // A session found unfinished on disk (its lock is shared): fresh engines
    // replay its answers.  Throws ReplayMismatch or DataFileError, and then
    // leaves the files as they are.  `progress(n)` after each replayed answer.
    static std::unique_ptr<ExperimentSession> Resume(const StoredSession& found,
                                                     const std::function<void(int)>& progress = {});

    ExperimentSession(const ExperimentSession&) = delete;
    ExperimentSession& operator=(const ExperimentSession&) = delete;
    ~ExperimentSession();

    // Starts a new session: the series order is shuffled from the
    // procedure's seed or else a seed of the seed source (which also seeds
    // the position jitter), both engines choose their first stimulus, then
    // the data files are created.  Does nothing when the session has started
    // (or was resumed).  When the files cannot be created the session goes
    // on without them; the reason is returned.  When the display cannot show
    // the lines (DisplayProblem) throws StimulusError and starts nothing.
    std::optional<std::string> Start(const DisplayInfo& display);
    // The same with a given series order.
    std::optional<std::string> Start(const SeriesOrderArray& order, const DisplayInfo& display);
    bool Started() const { return run_ != nullptr; }

    // The run's state (after Start).
    ExperimentRun::State state() const;
    bool Finished() const;
    int TrialNo() const;
    int Answered() const;
    // The most trials the procedure runs (80 for the default); a stopping
    // rule may end the session before.
    int Trials() const;
    // Why the session ended, once Finished(): "all 80 trials", or after how
    // many the stopping rule held.
    bool EndedByRule() const { return run_ && run_->Ended() == EndReason::IntervalReached; }
    std::string EndDescription() const;
    // Once Finished(): which estimates are at their grid's edge (more than
    // 1 % of the combined posterior in an end cell), as a sentence for the
    // experimenter; empty when none is.
    std::string EdgeNotice() const;
    int CurrentSeries() const;
    int CurrentIx() const;  // the comparison of the current trial
    // The lines of the current trial as drawn: nominal lengths in whole
    // pixels (drawn with DrawnColumns) and both lines' shift.
    int StandardPx() const { return stimuli_.standardPx; }
    int ComparisonPx() const { return stimuli_.comparisonPx[std::size_t(CurrentIx())]; }
    int JitterPx() const { return stimuli_.jitterPx(TrialNo()); }
    const SeriesOrderArray& Order() const;
    const TPsi& Psi1() const { return *psi1_; }
    const TPsi& Psi2() const { return *psi2_; }

    // The answer to the current trial: recorded by its series' engine, then
    // appended to the data file (on disk before this returns).  If the row
    // cannot be written, *writeError says why, once until the rows catch
    // up; the row waits and is tried again with the next ones (see
    // TrialDataWriter::Append).
    AnsweredTrial Answer(int ir, const TrialTimes& times, std::string* writeError = nullptr);
    // The answered series' engine chooses its next stimulus.  After a
    // failure the answer stays recorded and ChooseNext can be called again.
    void ChooseNext();

    // Where the seed of the series order comes from; SeedFromClock unless a
    // test fixes it.
    void SetSeedSource(std::function<std::uint64_t()> seedSource);
    // How an engine chooses its next stimulus; TPsi::SelectNextX unless a
    // test makes the choice fail.
    void SetStimulusChooser(std::function<void(TPsi&)> choose);

    // The end.
    TFinalEstimates FinalEstimates() const;
    SeriesRecords Records1() const { return seriesRecords(*psi1_); }
    SeriesRecords Records2() const { return seriesRecords(*psi2_); }
    // The results are saved in `resultsFile`: the session file says so, and
    // names the trials whose rows could still not be written.  Throws
    // DataFileError.
    void MarkComplete(const std::string& resultsFile = {});
    // The trials whose rows are not in the data file yet.
    std::vector<int> RowsWaiting() const;
    // The experimenter discarded the results: both files go.  Throws
    // DataFileError.
    void Discard();
    // The experiment window was closed before the end.  A session without a
    // single answer holds nothing to keep: its files go, so that no start
    // offers to resume it.  One with answers stays for the next start.
    // Returns whether the files went.  Throws DataFileError.
    bool Leave();
    // Saved or discarded.
    bool Closed() const { return closed_; }

    // The trial data file, empty when there is none.
    std::string DataPath() const;
    // Whose session, from the set-up or, when resumed, from its files.
    const std::string& Participant() const { return info_.participant; }
    const std::string& SessionLabel() const { return info_.session; }
    // When it started (ISO 8601, after Start), and the display it runs on.
    const std::string& StartedAt() const { return info_.started; }
    const DisplayGeometry& Geometry() const { return info_.geometry; }
    // The procedure it runs (a resumed session: the one stored with it).
    const Procedure& procedure() const { return info_.procedure; }

private:
    template <class Last>
    void close(Last last);

    std::string dataDir_;
    ExperimentSetup setup_;
    StoredSessionInfo info_;  // what the session file records
    // The engines before the run, which refers to them.
    std::unique_ptr<TPsi> psi1_;
    std::unique_ptr<TPsi> psi2_;
    std::unique_ptr<ExperimentRun> run_;
    std::optional<StoppingRule> stop_;
    SessionStimuli stimuli_;  // from the procedure and the display, at the start
    std::optional<TrialDataWriter> data_;
    std::function<std::uint64_t()> seedSource_;
    std::function<void(TPsi&)> chooseNext_;
    bool closed_ = false;
    bool writeErrorSaid_ = false;  // since the rows last caught up
};

} // namespace psi
