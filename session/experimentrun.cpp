/*
 * Steps an experiment of two mixed series through its trials, with one engine for each series.
 * Start leads to waiting for an answer, Record to a pending choice or the end, and ChooseNext back
 * to waiting; calls out of this order throw. The trial number selects the series from the order
 * array, and so the engine that gets the answer. Replay drives a started run with recorded answers
 * and checks that the run asks the same questions again.
 */
#include "session/experimentrun.h"

#include "engine/final.h"
#include "engine/intervals.h"

#include <algorithm>

namespace psi {

ExperimentRun::ExperimentRun(TPsi& psi1, TPsi& psi2, const SeriesOrderArray& order,
                             std::optional<StoppingRule> stop)
    : psi1_(psi1), psi2_(psi2), order_(order), stop_(stop)
{
    if (!(psi1.design() == psi2.design()))
        throw std::invalid_argument("ExperimentRun: the engines have different designs");
    const int perSeries = psi1.design().trialsPerSeries;
    // Trials count from 1, so element 0 of the order is not a trial and is left out of the counts.
    // With 40 trials per series the array needs 81 elements. The test for empty keeps begin() + 1
    // from passing the end.
    const auto ones = order.empty() ? 0 : std::count(order.begin() + 1, order.end(), 1);
    const auto twos = order.empty() ? 0 : std::count(order.begin() + 1, order.end(), 2);
    if (order.size() != std::size_t(2 * perSeries + 1) || ones != perSeries || twos != perSeries)
        throw std::invalid_argument("ExperimentRun: the series order needs " + std::to_string(perSeries)
                                    + " trials of each series");
    if (psi1.NTrial() != 0 || psi2.NTrial() != 0)
        throw std::invalid_argument("ExperimentRun: the engines already hold trials");
}

void ExperimentRun::require(State s, const char* what) const
{
    if (state_ != s)
        throw std::logic_error(std::string("ExperimentRun: ") + what + " is not possible now");
}

int ExperimentRun::Series() const
{
    if (trialNo_ < 1)
        throw std::logic_error("ExperimentRun: the experiment has not started");
    return order_[static_cast<std::size_t>(trialNo_)];
}

TPsi& ExperimentRun::Current() const
{
    return Series() == 1 ? psi1_ : psi2_;
}

void ExperimentRun::Start()
{
    require(State::NotStarted, "Start");
    // Both engines choose their first stimulus now, because later choices are made only by the
    // engine that has just been answered. The second series to appear thus has its stimulus ready.
    psi1_.SelectNextX();
    psi2_.SelectNextX();
    trialNo_ = 1;
    state_ = State::AwaitingAnswer;
}

AnsweredTrial ExperimentRun::Record(int ir)
{
    require(State::AwaitingAnswer, "recording an answer");
    TPsi& cur = Current();
    cur.UpdatePosterior(ir);  // checks ir; changes nothing when it throws
    answered_ = trialNo_;
    // The last trial is tested first, so after it the stopping rule is no longer evaluated and the
    // reason is AllTrials even if the interval is narrow enough.
    if (trialNo_ == Trials())
        ended_ = EndReason::AllTrials;
    else if (stopHolds())
        ended_ = EndReason::IntervalReached;
    state_ = ended_ != EndReason::NotEnded ? State::Finished : State::ChoicePending;
    // Built before ChooseNext moves the trial number on. NTrial() already counts this answer, so
    // it is the record number within the series, from 1.
    return {trialNo_, Series(), cur.NTrial(), cur.X(), ir};
}

Real StoppingIntervalWidth(const StoppingRule& rule, const TPsi& psi1, const TPsi& psi2)
{
    const TIntervals r = ComputeIntervals(ComputeFinalEstimates(psi1, psi2).Marg, rule.level);
    using P = StoppingRule::Parameter;
    const TSpread& s = rule.parameter == P::Mean ? r.Mean
        : rule.parameter == P::Sigma             ? r.Sigma
        : rule.parameter == P::Jnd               ? r.JND
                                                 : r.Crtrn;
    return s.hi - s.lo;
}

bool ExperimentRun::stopHolds()
{
    // Both series must have reached the minimum: with minTrials 10, counts of 12 and 9 do not stop
    // the run. It also spares computing the estimates before then.
    if (!stop_ || psi1_.NTrial() < stop_->minTrials || psi2_.NTrial() < stop_->minTrials)
        return false;
    lastWidth_ = StoppingIntervalWidth(*stop_, psi1_, psi2_);
    return lastWidth_ <= stop_->width;
}

void ExperimentRun::ChooseNext(const std::function<void(TPsi&)>& choose)
{
    require(State::ChoicePending, "choosing the next stimulus");
    // On failure the run stays where it was: the choice can be made again.
    if (choose)
        choose(Current());
    else
        Current().SelectNextX();
    // Must follow the choice, since Current() depends on the trial number: the engine just
    // answered picks its own next stimulus, whichever series comes next.
    ++trialNo_;
    state_ = State::AwaitingAnswer;
}

// If the choice throws, the answer is already recorded and the run stays at ChoicePending; repeat
// ChooseNext then, not Answer.
AnsweredTrial ExperimentRun::Answer(int ir)
{
    const AnsweredTrial t = Record(ir);
    if (!Finished())
        ChooseNext();
    return t;
}

// Each answer is compared before it is given, so a mismatching one never enters the run, though
// those before it stay in. Fewer answers than trials are fine: the run is left waiting for the
// next one.
void Replay(ExperimentRun& run, std::span<const AnsweredTrial> answers,
            const std::function<void(int)>& progress)
{
    if (run.state() != ExperimentRun::State::AwaitingAnswer || run.Answered() != 0)
        throw std::logic_error("Replay: the run must be started and hold no answers");
    for (const AnsweredTrial& a : answers) {
        // The run may also have ended early by its stopping rule; an answer beyond that point is a
        // mismatch too.
        if (run.Finished())
            throw ReplayMismatch(a.trial, "trial " + std::to_string(a.trial) + ": more answers than trials");
        const int t = run.TrialNo();
        const TPsi& cur = run.Current();
        // The engine counts the answers it holds, so the record about to be made is one higher.
        const int record = cur.NTrial() + 1;
        auto mismatch = [&](const std::string& what, int now, int recorded) {
            throw ReplayMismatch(t, "trial " + std::to_string(t) + ": the recorded " + what + " is "
                                        + std::to_string(recorded) + ", the program has "
                                        + std::to_string(now));
        };
        if (a.trial != t)
            mismatch("trial number", t, a.trial);
        if (a.series != run.Series())
            mismatch("series", run.Series(), a.series);
        if (a.record != record)
            mismatch("record number", record, a.record);
        if (a.ix != cur.X())
            mismatch("stimulus index ix", cur.X(), a.ix);
        run.Answer(a.ir);
        // Reports the trial just replayed; run.TrialNo() may already be at the next one.
        if (progress)
            progress(t);
    }
}

} // namespace psi
