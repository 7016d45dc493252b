/*
 * Runs one simulated experiment per seed, spreads many of them over worker threads and condenses
 * them into a table of bias, spread and coverage. RunStudy opens the CSV, and each worker then
 * claims a run number, calls SimulateStudyRun without holding the lock, and takes the lock again
 * to write the row and hand it on. Finished rows wait in a map until every earlier run is in, so
 * StudyTable::add sees them in seed order, which both its seed ranges and its repeatable sums rely
 * on. The CSV is committed only after all workers have been joined without a failure.
 */
#include "study/study.h"

#include "engine/final.h"
#include "engine/intervals.h"
#include "formats/text.h"
#include "io/safewrite.h"
#include "study/runcsv.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace psi {

namespace {

// printf into a string, in the C library's locale as printf itself.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: the first pass only measures the length, the second writes into a string of
// exactly that size. The result is empty when nothing is to be written or vsnprintf reports an
// error.
std::string format(const char* pattern, ...)
{
    std::va_list args;
    va_start(args, pattern);
    // The measuring pass uses up `args`, so the writing pass needs a copy taken before it.
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string out(n > 0 ? std::size_t(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(out.data(), out.size() + 1, pattern, again);
    va_end(again);
    return out;
}

} // namespace

// Simulates the run, then derives the estimates and their intervals from the two final posteriors.
// It keeps its state in locals, so workers can call it at the same time with the same `obs` and
// `plan`.
RunRow SimulateStudyRun(const Observer& obs, std::uint64_t seed, double level, const SimulatedDataTarget* trialData,
                        const SimulationPlan& plan)
{
    RunRow row;
    row.seed = seed;
    // Taken before the simulation, so that a written session carries the time the run began.
    const std::time_t start = std::time(nullptr);
    std::vector<AnsweredTrial> answers;
    // Stays empty without `trialData`, and then no answers are gathered.
    TrialCallback collect;
    if (trialData)
        collect = [&answers](int t, int series, int record, int ix, int ir) {
            answers.push_back({t, series, record, ix, ir});
        };
    const SimulationResult run = RunSimulation(obs, seed, collect, false, plan);
    row.trials = run.answered;
    if (trialData)
        WriteSimulatedRun(*trialData, obs, seed, run.order, answers, start, plan.procedure,
                          run.ended == EndReason::IntervalReached ? run.answered : 0);
    const TFinalEstimates e = ComputeFinalEstimates(*run.psi1, *run.psi2);
    const TIntervals r = ComputeIntervals(e.Marg, level);
    // The order Mean, Sigma, JND, Criterion is shared with `spread`, with StudyTable's columns and
    // with the names in text(); change all of them together.
    const Real est[4] = {e.EstMean, e.EstSigma, e.EstJND, e.EstCrtrn};
    const TSpread* spread[4] = {&r.Mean, &r.Sigma, &r.JND, &r.Crtrn};
    for (int c = 0; c < 4; ++c) {
        row.est[c] = est[c];
        row.sd[c] = spread[c]->sd;
        row.lo[c] = spread[c]->lo;
        row.hi[c] = spread[c]->hi;
        row.edge[c] = spread[c]->edge;
    }
    if (r.hasLapse) {
        row.hasLapse = true;
        row.lapse[0] = e.EstLapse;
        row.lapse[1] = r.Lapse.sd;
        row.lapse[2] = r.Lapse.lo;
        row.lapse[3] = r.Lapse.hi;
    }
    return row;
}

// The statistics are added in seed order, so the table does not depend on
// how the runs were spread over cores or machines.
void StudyTable::Column::add(Real v, Real lo, Real hi, bool edge, bool edgeKnown)
{
    // n is raised first because the running mean below divides by it. An interval end that equals
    // the truth counts as covering it, and one row with unknown flags makes the whole column's
    // edge share unknown.
    n += 1;
    if (edge)
        flagged += 1;
    flagsKnown = flagsKnown && edgeKnown;
    if (lo <= truth && truth <= hi)
        covered += 1;
    sum += v;
    sumSqErr += (v - truth) * (v - truth);
    // delta is taken against the old mean and multiplied by the distance to the new one. For the
    // values 1 and 3: after 1 the mean is 1 and m2 is 0; then delta is 2, the mean becomes 2 and
    // m2 becomes 2 * (3 - 2) = 2, so the SD is sqrt(2 / 1) = 1.41.
    const Real delta = v - runMean;
    runMean += delta / n;
    m2 += delta * (v - runMean);
}

std::string StudyTable::Column::line(const char* name) const
{
    // Divides by n, so at least one row must have been added. A single run has no sample SD and
    // shows 0.
    const Real mean = sum / n;
    const Real sd = n > 1 ? sqrtl(m2 / (n - 1)) : 0.0L;
    const std::string edge = flagsKnown ? format("%12.1Lf", 100 * flagged / n) : format("%12s", "n/a");
    return format("%-10s %12.4Lf %12.4Lf %12.4Lf %12.4Lf %12.4Lf %12.1Lf %s\n", name, truth, mean, mean - truth, sd,
                  sqrtl(sumSqErr / n), 100 * covered / n, edge.c_str());
}

StudyTable::StudyTable(const Observer& obs, double level, bool trialsUsed)
    : lapse_(obs.lapse), level_(level), trialsUsed_(trialsUsed)
{
    columns_[0].truth = obs.mean;
    columns_[1].truth = obs.sigma;
    // The observer has no JND of its own; it follows from sigma, so a sigma of 4 gives a true JND
    // of 2.698.
    columns_[2].truth = 0.67449L * obs.sigma;
    columns_[3].truth = obs.crtrn;
    lapseColumn_.truth = obs.lapse;
}

void StudyTable::add(const RunRow& row)
{
    // Only finished ranges go into seeds_; text() appends the open one. Seeds 1, 2, 3, 7, 8 leave
    // "1..3, " here with rangeStart_ 7 and last_ 8, printed as "1..3, 7..8".
    if (runs_ == 0)
        rangeStart_ = row.seed;
    else if (row.seed != last_ + 1) {
        seeds_ += std::to_string(rangeStart_) + ".." + std::to_string(last_) + ", ";
        rangeStart_ = row.seed;
    }
    last_ = row.seed;
    ++runs_;
    const Real t = row.trials;
    trialsSum_ += t;
    trialsSumSq_ += t * t;
    // The first row sets both limits, since a minimum that started at 0 would stay there.
    trialsMin_ = runs_ == 1 ? row.trials : std::min(trialsMin_, row.trials);
    trialsMax_ = runs_ == 1 ? row.trials : std::max(trialsMax_, row.trials);
    for (int c = 0; c < 4; ++c)
        columns_[c].add(row.est[c], row.lo[c], row.hi[c], row.edge[c], row.edgeKnown);
    if (row.hasLapse) {
        hasLapse_ = true;
        // Lapse rows carry no edge flag, so false is passed as known and the column prints 0.0
        // rather than n/a.
        lapseColumn_.add(row.lapse[0], row.lapse[2], row.lapse[3], false, true);
    }
}

std::string StudyTable::text() const
{
    std::string out = "runs " + std::to_string(runs_) + " seeds " + seeds_ + std::to_string(rangeStart_) + ".."
                      + std::to_string(last_) + "\n";
    out += format("lapse %.6Lg level %s: coverage is the percentage of runs whose interval holds the truth, edge "
                  "of those flagged at the grid's edge\n",
                  lapse_, LevelText(level_).c_str());
    out += format("%-10s %12s %12s %12s %12s %12s %12s %12s\n", "parameter", "true", "mean", "bias", "sd", "rmse",
                  "coverage", "edge");
    const char* names[4] = {"Mean", "Sigma", "JND", "Criterion"};
    for (int c = 0; c < 4; ++c)
        out += columns_[c].line(names[c]);
    if (hasLapse_)
        out += lapseColumn_.line("Lapse");
    if (trialsUsed_ && runs_ > 0) {
        const Real n = static_cast<Real>(runs_);
        const Real mean = trialsSum_ / n;
        // For runs of 10 and 14 trials the sums are 24 and 296, the mean is 12 and the variance
        // (296 - 2 * 144) / 1 = 8. Rounding can take this difference slightly below zero when the
        // counts are nearly equal, hence the max before the root.
        const Real var = runs_ > 1 ? (trialsSumSq_ - n * mean * mean) / (n - 1) : 0.0L;
        out += format("trials used: mean %.2Lf sd %.2Lf min %d max %d\n", mean, sqrtl(std::max(var, 0.0L)),
                      trialsMin_, trialsMax_);
    }
    return out;
}

StudyOutcome RunStudy(const StudySetup& setup, StudyProgress* progress)
{
    // An interrupted study leaves the old CSV as it was and nothing under
    // its name (its finished rows stay in the temporary file).  A target
    // that cannot be written stops the study before it costs anything.
    const std::string csvName = Printable(setup.csvFile);
    std::optional<SafeFileWriter> csv;
    if (!setup.csvFile.empty()) {
        csv.emplace();
        std::string reason;
        const WriteOutcome opened = csv->Open(setup.csvFile, &reason, Links::Refuse);
        if (opened == WriteOutcome::Link)
            throw StudyError(2, "--csv \"" + csvName + "\" is " + reason);
        if (opened == WriteOutcome::NotRegularFile)
            throw StudyError(2, "--csv \"" + csvName + "\" is " + reason + ", not a regular file");
        const std::string header = RunCsvHeader(setup.plan.stop.has_value());
        // The header is written only if the file was opened. The trials column depends on the
        // stopping rule here and in the workers' rows alike, so header and rows agree.
        if (opened != WriteOutcome::Written || !csv->Write(header + "\n", &reason)) {
            csv.reset();
            throw StudyError(1, "cannot write \"" + csvName + "\": " + reason);
        }
    }
    FilledTable(setup.plan.design);  // filled once, before the workers share it
    const std::uint64_t runs = setup.runs;
    // hardware_concurrency may return 0 when the number is not known; one worker is then used.
    const unsigned cores = setup.threads ? setup.threads : std::max(1u, std::thread::hardware_concurrency());
    const SimulatedDataTarget* trialData = setup.trialData ? &*setup.trialData : nullptr;
    // Runs finish out of order; a finished run waits until all earlier ones
    // are added.  A worker starts no run further than `window` ahead of the
    // table, so the waiting rows stay few.
    const std::uint64_t window = 4ull * cores;
    StudyOutcome outcome{StudyTable(setup.obs, setup.level, setup.plan.stop.has_value()), 0, cores};
    // Guards claimed, added, waiting, failure, the CSV writer and the table while workers run.
    // done and failed are atomic because the progress loop reads them without the lock.
    std::mutex lock;
    std::condition_variable cv;
    std::uint64_t claimed = 0, added = 0;
    std::map<std::uint64_t, RunRow> waiting;
    std::atomic<std::uint64_t> done{0};
    std::atomic<bool> failed{false};
    std::string failure;

    // Workers call this with the lock held. The first failure's text is kept, and the wake-up lets
    // workers waiting for the window return, without which the joins could block forever.
    auto fail = [&](const std::string& what) {
        if (!failed)
            failure = what;
        failed = true;
        cv.notify_all();
    };
    auto worker = [&] {
        for (;;) {
            std::unique_lock<std::mutex> hold(lock);
            // With 8 cores the window is 32: while run 0 is still going, runs up to 31 can be
            // claimed and run 32 waits. The run that the table needs next lies inside the window,
            // so the waiting ends once that run is added.
            cv.wait(hold, [&] { return failed || claimed >= runs || claimed < added + window; });
            if (failed || claimed >= runs)
                return;
            const std::uint64_t r = claimed++;
            // The simulation runs unlocked; otherwise the runs would follow one another.
            hold.unlock();

            RunRow row;
            // An exception that left the thread's function would end the whole program, so it
            // becomes the study's failure, named by its seed.
            try {
                row = SimulateStudyRun(setup.obs, setup.firstSeed + r, setup.level, trialData, setup.plan);
            } catch (const std::exception& e) {
                hold.lock();
                fail("seed " + std::to_string(setup.firstSeed + r) + ": " + e.what());
                return;
            }

            hold.lock();
            // Written under the lock, so rows do not mix. They stand in the order the runs finish,
            // unlike the table's.
            if (csv) {
                const std::string line = RunCsvRow(setup.obs, setup.level, row, setup.plan.stop.has_value()) + '\n';
                std::string reason;
                if (!csv->Write(line, &reason)) {
                    fail("cannot write \"" + csvName + "\": " + reason);
                    return;
                }
            }
            // If run 2 finishes first it waits here; run 0 is then added at once, and when run 1
            // arrives both 1 and 2 go in and added becomes 3.
            waiting.emplace(r, row);
            for (auto it = waiting.begin(); it != waiting.end() && it->first == added;
                 it = waiting.erase(it), ++added)
                outcome.table.add(it->second);
            // Counts finished runs, including those still waiting for the table. The wake-up
            // follows because added may have moved the window.
            ++done;
            cv.notify_all();
        }
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned c = 0; c < cores; ++c)
        pool.emplace_back(worker);

    while (progress && done < runs && !failed) {
        progress->show(done, runs);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (std::thread& t : pool)
        t.join();
    if (progress)
        progress->clear();
    std::string reason;
    // All workers have been joined, so no lock is needed from here on. A failed commit is reported
    // in the same way as a failed run.
    if (csv && !failed && !csv->Commit(&reason))
        fail("cannot write \"" + csvName + "\": " + reason);
    if (failed) {
        csv.reset();
        throw StudyError(1, failure);
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
}

} // namespace psi
