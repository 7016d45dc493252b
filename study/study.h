#pragma once
// Simulation studies (psi3-simulate --runs): many runs against the same
// simulated observer, one seed each, spread over worker threads.  Each run
// becomes a RunRow (its seed, the four estimates, their posterior SD and
// credible interval); the rows are added to a StudyTable in seed order,
// whatever order the threads finish them in, so the table of bias, SD,
// RMSE and coverage is the same for any number of threads.  The rows can
// also go to a per-run CSV (runcsv.h) as they finish.  No Qt.
#include "model/model.h"
#include "session/series.h"
#include "session/simdata.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace psi {

// A study that cannot go on, with the exit status the tool ends with:
// 2 for input that is not what it should be, 1 for a failure.
class StudyError : public std::runtime_error {
public:
    StudyError(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// One run of a study: its seed, the four estimates (Mean, Sigma, JND,
// Criterion) and their posterior SD and credible interval.
struct RunRow {
    std::uint64_t seed = 0;
    Real est[4] = {};
    Real sd[4] = {}, lo[4] = {}, hi[4] = {};
    int trials = 0;  // the trials the run took
    // Each estimate at its grid's edge (TSpread::edge); not known for rows
    // of per-run CSV files that do not record it.
    bool edge[4] = {};
    bool edgeKnown = true;
    // With a lapse grid in the model: the lapse rate's estimate, SD,
    // interval (not in the per-run CSV files).
    bool hasLapse = false;
    Real lapse[4] = {};  // estimate, sd, lo, hi
};

// The run of one seed under `plan`, with intervals at `level`; with
// `trialData` it is also written as a finished session (throws
// DataFileError).
RunRow SimulateStudyRun(const Observer& obs, std::uint64_t seed, double level,
                        const SimulatedDataTarget* trialData, const SimulationPlan& plan = {});

// The table of a study.  Memory does not grow with the number of runs.
class StudyTable {
public:
    // With `trialsUsed`, the text also says how many trials the runs took
    // (for runs a stopping rule may end early).
    StudyTable(const Observer& obs, double level, bool trialsUsed = false);
    // Rows come in increasing seed order.
    void add(const RunRow& row);
    // The printed table: the runs and their seeds, the lapse rate and
    // level, then a line per estimate.
    std::string text() const;

private:
    // The statistics of one estimate over the runs.
    struct Column {
        Real truth = 0;
        Real n = 0, sum = 0, sumSqErr = 0;
        Real runMean = 0, m2 = 0;  // for the standard deviation (Welford)
        Real covered = 0;          // runs whose interval holds the truth

        Real flagged = 0;          // runs at the grid's edge
        bool flagsKnown = true;    // every run says whether it is
        void add(Real v, Real lo, Real hi, bool edge, bool edgeKnown);
        std::string line(const char* name) const;
    };
    Column columns_[4];
    Column lapseColumn_;  // the model's lapse rate, when the runs estimate it
    bool hasLapse_ = false;
    std::uint64_t runs_ = 0;
    std::string seeds_;  // "first..last", with ", " between ranges that have gaps
    std::uint64_t rangeStart_ = 0, last_ = 0;
    Real lapse_ = 0;
    double level_ = 0;
    bool trialsUsed_ = false;
    Real trialsSum_ = 0, trialsSumSq_ = 0;
    int trialsMin_ = 0, trialsMax_ = 0;
};

struct StudySetup {
    Observer obs;
    std::uint64_t firstSeed = 1;  // the runs have the seeds firstSeed, firstSeed + 1, ...
    std::uint64_t runs = 1;
    unsigned threads = 0;         // 0: one per core
    double level = 0.95;
    std::string csvFile;          // the per-run CSV; empty: none
    std::optional<SimulatedDataTarget> trialData;  // each run also as a session
    SimulationPlan plan;          // the design and stopping rule of every run
};

// Shows how far a study has come, from the thread that runs it.
class StudyProgress {
public:
    virtual ~StudyProgress() = default;
    virtual void show(std::uint64_t done, std::uint64_t runs) = 0;  // every 200 ms
    virtual void clear() = 0;  // once all threads have stopped
};

struct StudyOutcome {
    StudyTable table;
    double seconds = 0;
    unsigned threads = 0;
};

// Runs the study.  The CSV goes to a temporary file beside its target,
// created with its header before the first run, and is renamed over the
// target when the study is done.  Throws StudyError; a failed study leaves
// no CSV under the target's name.
StudyOutcome RunStudy(const StudySetup& setup, StudyProgress* progress);

} // namespace psi
