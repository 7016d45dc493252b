/*
 * Ties a run of trials to a display and to its files on disk. The constructor builds the engines
 * from the procedure; Start or Resume then creates the run, without which most calls on the
 * current trial throw. Each answer goes to the run first and to the writer second, so a disk error
 * never costs the engines an answer. A missing writer is a normal state, in which the session runs
 * on in memory. MarkComplete and Discard end through close, which gives the writer up.
 */
#include "session/session.h"
#include "engine/intervals.h"
#include "formats/text.h"
#include "session/series.h"
#include "generated/version.h"

#include <chrono>
#include <stdexcept>

namespace psi {

void PrepareResponseTable(const LineSink& progress)
{
    PreparePFPsi(progress);
}

std::uint64_t SeedFromClock()
{
    return static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

// Returns at the first problem found, checking the series count, then the standard, then the
// comparisons in grid order.
std::optional<std::string> ProcedureNotRunnable(const Procedure& p)
{
    if (p.seriesCount != 2)
        return "/series/count: this version of psi3 runs two series";
    if (p.unit == Procedure::Unit::Arcmin)
        return std::nullopt;  // whole pixels come from the display at the start
    // The round trip through an integer drops the fraction: 200.0 comes back equal, while 200.5
    // comes back as 200 and is refused.
    auto whole = [](double v) { return v == static_cast<double>(static_cast<long long>(v)); };
    if (!whole(p.standard))
        return "/stimulus/standard: must be whole pixels";
    const Design d = DesignOf(p);
    for (int ix = 0; ix < d.x.n; ++ix)
        if (!whole(static_cast<double>(d.x.value(ix))))
            return "/stimulus/comparisons: must be whole pixels (" + LevelText(static_cast<double>(d.x.value(ix)))
                   + " is not)";
    return std::nullopt;
}

// The reported size is kept beside widthMm, so a width typed by the experimenter does not hide
// what the system said.
DisplayGeometry GeometryOf(const ExperimentSetup& setup, const DisplayInfo& display)
{
    DisplayGeometry g;
    g.widthPx = display.widthPx;
    g.heightPx = display.heightPx;
    g.reportedWidthMm = display.reportedWidthMm;
    g.reportedHeightMm = display.reportedHeightMm;
    g.widthMm = PlausibleWidthMm(setup.screenWidthMm, display.reportedWidthMm);
    g.refreshHz = display.refreshHz;
    g.viewingDistanceCm = setup.viewingDistanceCm;
    return g;
}

namespace {

// The lines of `setup`'s procedure on `display`; throws StimulusError.
SessionStimuli stimuliOn(const ExperimentSetup& setup, const DisplayInfo& display, std::uint64_t jitterSeed)
{
    // StimuliOf works from the whole screen's geometry, whereas the fit is tested against the
    // drawing area when its width is given.
    SessionStimuli s = StimuliOf(setup.procedure, GeometryOf(setup, display), jitterSeed);
    // The default's lines have always been drawn as they come.
    if (s.withStimuli)
        if (const auto problem = LinesDoNotFit(s, display.areaWidthPx > 0 ? display.areaWidthPx : display.widthPx))
            throw StimulusError(*problem);
    return s;
}

} // namespace

std::optional<std::string> DisplayProblem(const ExperimentSetup& setup, const DisplayInfo& display)
{
    try {
        // A trial run of what Start does: the lines are thrown away and only the exception counts.
        // No seed has been chosen at this point, so 0 stands in.
        stimuliOn(setup, display, 0);
    } catch (const StimulusError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

ExperimentSession::ExperimentSession(std::string dataDir, ExperimentSetup setup)
    : dataDir_(std::move(dataDir)), setup_(std::move(setup)), seedSource_(SeedFromClock)
{
    // Checked before the engines are built, as both take their design from this procedure. Of
    // info_, only what is known without a display is filled here; Start adds the rest.
    if (const auto problem = ProcedureNotRunnable(setup_.procedure))
        throw std::invalid_argument(setup_.procedure.name + ": " + *problem);
    const SimulationPlan plan = PlanOf(setup_.procedure);
    psi1_ = std::make_unique<TPsi>(plan.design);
    psi2_ = std::make_unique<TPsi>(plan.design);
    stop_ = plan.stop;
    info_.participant = setup_.participant;
    info_.session = setup_.sessionLabel;
    info_.procedure = setup_.procedure;
    info_.procedureSha256 = ProcedureSha256(setup_.procedure);
}

ExperimentSession::~ExperimentSession() = default;

std::unique_ptr<ExperimentSession> ExperimentSession::Resume(const StoredSession& found,
                                                             const std::function<void(int)>& progress)
{
    // The constructor makes the same check, but would throw std::invalid_argument; testing here
    // first gives the caller a DataFileError that names the session file.
    if (const auto problem = ProcedureNotRunnable(found.info.procedure))
        throw DataFileError(found.sessionPath + ": " + found.info.procedure.name + ": " + *problem);
    ExperimentSetup setup;
    setup.procedure = found.info.procedure;
    // Only the stored procedure goes into the set-up, so engines and stopping rule match the
    // recording. The labels come with info_ below, and the empty folder means that no new files
    // are created.
    auto s = std::make_unique<ExperimentSession>(std::string(), setup);
    s->info_ = found.info;
    s->stimuli_ = StoredStimuli(found.info, found.sessionPath);
    s->run_ = std::make_unique<ExperimentRun>(*s->psi1_, *s->psi2_, found.info.order, s->stop_);
    s->run_->Start();
    Replay(*s->run_, found.answers(), progress);
    // Only once the answers replay: a refused session's files stay as they are.
    s->data_ = TrialDataWriter::Continue(found);
    return s;
}

std::optional<std::string> ExperimentSession::Start(const DisplayInfo& display)
{
    if (run_)
        return std::nullopt;
    // A seed fixed in the procedure wins over the seed source. The one value serves both the
    // shuffle and the jitter, and is kept in info_ only when there is jitter.
    const std::uint64_t seed = info_.procedure.seed ? *info_.procedure.seed : seedSource_();
    if (info_.procedure.positionJitterPx > 0)
        info_.jitterSeed = seed;
    Rng rng(seed);
    return Start(ShuffledSeriesOrder(rng, psi1_->design().trialsPerSeries), display);
}

std::optional<std::string> ExperimentSession::Start(const SeriesOrderArray& order, const DisplayInfo& display)
{
    if (run_)
        return std::nullopt;
    // Reached without a jitter seed when the caller gave the order itself. After the other Start
    // it is already set, so the source is not asked twice.
    if (info_.procedure.positionJitterPx > 0 && !info_.jitterSeed)
        info_.jitterSeed = info_.procedure.seed ? *info_.procedure.seed : seedSource_();
    // Refused before anything is started or written.
    stimuli_ = stimuliOn(setup_, display, info_.jitterSeed.value_or(0));
    // run_ is what marks the session as started. Creating it after the lines are accepted means
    // that a StimulusError leaves it null and Start can be called again with another display.
    run_ = std::make_unique<ExperimentRun>(*psi1_, *psi2_, order, stop_);
    run_->Start();
    info_.version = PSI3_VERSION;
    info_.started = IsoLocalTimeNow();
    // info_ has to be complete before Create below, which is handed it.
    info_.order = order;
    info_.logicalDpi = display.logicalDpi;
    info_.geometry = GeometryOf(setup_, display);
    if (dataDir_.empty())
        return std::nullopt;
    try {
        if (const auto problem = DataFolderProblem(dataDir_))
            throw DataFileError(dataDir_ + ": " + *problem);
        data_ = TrialDataWriter::Create(dataDir_, info_);
    } catch (const DataFileError& e) {
        // The run has already begun, so this is a message and not a refusal: data_ stays empty and
        // Answer skips the writing.
        return std::string(e.what());
    }
    return std::nullopt;
}

namespace {

// For the calls that have no sensible answer before Start. TrialNo, Answered and state give 0 or
// NotStarted instead.
const ExperimentRun& started(const std::unique_ptr<ExperimentRun>& run)
{
    if (!run)
        throw std::logic_error("the session has not started");
    return *run;
}

} // namespace

ExperimentRun::State ExperimentSession::state() const
{
    return run_ ? run_->state() : ExperimentRun::State::NotStarted;
}

bool ExperimentSession::Finished() const
{
    return run_ && run_->Finished();
}

int ExperimentSession::TrialNo() const
{
    return run_ ? run_->TrialNo() : 0;
}

int ExperimentSession::Answered() const
{
    return run_ ? run_->Answered() : 0;
}

// Taken from the design and not from the run, so it can be asked before Start.
int ExperimentSession::Trials() const
{
    return psi1_->design().trials();
}

std::string ExperimentSession::EndDescription() const
{
    const ExperimentRun& run = started(run_);
    return EndText(stop_, run.Ended(), run.Answered(), Trials(), run.LastIntervalWidth());
}

std::string ExperimentSession::EdgeNotice() const
{
    const TIntervals r = ComputeIntervals(FinalEstimates().Marg);
    const Design& d = psi1_->design();
    // Each row pairs an estimate's edge flag with the grid axis of the same parameter; a mismatch
    // would print the wrong limits. The JND has no row of its own and is covered by Sigma's.
    const struct {
        bool edge;
        const char* name;
        TGridAxis axis;
    } estimates[] = {{r.Mean.edge, "Mean (PSE)", d.mean}, {r.Sigma.edge, "Sigma (and so the JND)", d.sigma},
                     {r.Crtrn.edge, "Criterion", d.crtrn}};
    std::string names;
    for (const auto& e : estimates)
        if (e.edge)
            names += (names.empty() ? "" : ", ") + std::string(e.name) + " (grid " + LevelText(double(e.axis.first))
                     + " to " + LevelText(double(e.axis.last())) + ")";
    if (names.empty())
        return {};
    return "At the edge of its grid: " + names
           + ". More than 1 % of the posterior lies in the grid's end cell, so the true value may lie beyond the "
             "grid, and the estimate and its interval are more certain than the answers are.";
}

int ExperimentSession::CurrentSeries() const
{
    return started(run_).Series();
}

int ExperimentSession::CurrentIx() const
{
    return started(run_).Current().X();
}

const SeriesOrderArray& ExperimentSession::Order() const
{
    return started(run_).Order();
}

AnsweredTrial ExperimentSession::Answer(int ir, const TrialTimes& times, std::string* writeError)
{
    if (!run_)
        throw std::logic_error("the session has not started");
    // Recorded before anything is written: if Record throws, no row reaches the file. The row then
    // carries the trial, series and stimulus that the run returned.
    const AnsweredTrial answered = run_->Record(ir);
    if (data_) {
        TrialRow row;
        row.answer = answered;
        row.responseMs = times.responseMs;
        row.standardMs = times.standardMs;
        row.comparisonMs = times.comparisonMs;
        row.time = IsoLocalTimeNow();
        try {
            data_->Append(row);
            writeErrorSaid_ = false;
        } catch (const DataFileError& e) {
            // With failures at trials 5, 6 and 7 and a success at 8, only trial 5 reports; the
            // success at 8 lets the next failure be reported again.
            if (writeError && !writeErrorSaid_)
                *writeError = e.what();
            writeErrorSaid_ = true;
        }
    }
    return answered;
}

void ExperimentSession::ChooseNext()
{
    if (!run_)
        throw std::logic_error("the session has not started");
    // While no chooser is set, chooseNext_ is empty and the run uses the engine's own selection.
    run_->ChooseNext(chooseNext_);
}

void ExperimentSession::SetSeedSource(std::function<std::uint64_t()> seedSource)
{
    seedSource_ = std::move(seedSource);
}

void ExperimentSession::SetStimulusChooser(std::function<void(TPsi&)> choose)
{
    chooseNext_ = std::move(choose);
}

TFinalEstimates ExperimentSession::FinalEstimates() const
{
    return ComputeFinalEstimates(*psi1_, *psi2_);
}

void ExperimentSession::MarkComplete(const std::string& resultsFile)
{
    // A count is passed only when the rule ended the run: 46 for a stop after 46 of 80 trials, but
    // 0 after all 80.
    const int trialsRun = EndedByRule() ? Answered() : 0;
    close([&](TrialDataWriter& w) { w.MarkComplete(resultsFile, trialsRun); });
}

std::vector<int> ExperimentSession::RowsWaiting() const
{
    return data_ ? data_->Waiting() : std::vector<int>();
}

void ExperimentSession::Discard()
{
    close([](TrialDataWriter& w) { w.Discard(); });
}

bool ExperimentSession::Leave()
{
    // Once the session is saved or discarded, closing the window must not touch its files again.
    if (!Started() || closed_)
        return false;
    // Here the writer is kept and closed_ stays false, unlike in Discard.
    if (Answered() > 0) {
        // The rows still waiting get a last try; the rest is answered again
        // when the session is resumed.
        if (data_)
            data_->Flush();
        return false;
    }
    Discard();
    return true;
}

// The writer goes either way, and its lock with it.
template <class Last>
void ExperimentSession::close(Last last)
{
    // Set before the early return, so a session without files also counts as closed.
    closed_ = true;
    if (!data_)
        return;
    // Moving the writer into a local ties its life to this call, even if `last` throws. A
    // moved-from optional still holds a value, so the reset is needed for later tests of data_ to
    // find none.
    std::optional<TrialDataWriter> data = std::move(data_);
    data_.reset();
    last(*data);
}

std::string ExperimentSession::DataPath() const
{
    // Also empty after close, so a caller that needs the path must ask before MarkComplete or
    // Discard.
    return data_ ? data_->dataPath() : std::string();
}

} // namespace psi
