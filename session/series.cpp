/*
 * Turns one seeded generator into a whole simulated experiment: first the shuffled series order,
 * then the simulated observer's answers, drawn from the same stream as the run asks for them. The
 * draws therefore have to keep their order and number, or the same seed gives another run. The
 * code also translates a procedure into a plan and a run's end into words.
 */
#include "session/series.h"

#include "session/experimentrun.h"
#include "formats/text.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace psi {

// The largest shifted value, 2^53 - 1, gives 1 - 2^-53.
double Uniform01(Rng& rng)
{
    // The top 53 bits as a double in [0, 1); never 1.
    return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

int RandomIndex(int n, double u)
{
    if (n < 1)
        throw std::out_of_range("RandomIndex: n = " + std::to_string(n) + " is below 1");
    // With n = 3 and u = 0.7, u * n is 2.1, which truncates to 2 and gives 3. The cap keeps a u of
    // 1 from giving n + 1.
    const int r = static_cast<int>(u * n) + 1;
    return std::min(r, n);
}

int RandomIndex(int n, Rng& rng) { return RandomIndex(n, Uniform01(rng)); }

SeriesOrderArray ShuffledSeriesOrder(Rng& rng, int trialsPerSeries)
{
    const int trials = 2 * trialsPerSeries;
    SeriesOrderArray order(std::size_t(trials) + 1);
    for (int n = 1; n <= trials; ++n)
        order[std::size_t(n)] = n <= trialsPerSeries ? 1 : 2;
    // Fisher-Yates from the top, drawing 2T - 1 values.
    for (int n = trials; n >= 2; --n)
        std::swap(order[std::size_t(n)], order[std::size_t(RandomIndex(n, rng))]);
    return order;
}

int SimulatedAnswer(const Observer& obs, int ix, Rng& rng)
{
    return SimulatedAnswerAt(obs, XValue(ix), rng);
}

int SimulatedAnswerAt(const Observer& obs, Real x, Rng& rng)
{
    // The lapse test comes first so that an observer without lapses uses up no extra value.
    // RandomIndex gives 1 to 3, hence the shift by 2 to -1, 0 or +1.
    if (obs.lapse > 0 && static_cast<Real>(Uniform01(rng)) < obs.lapse)
        return RandomIndex(3, rng) - 2;
    const AnswerProbs p = ModelProbs(x, obs.mean, obs.sigma, obs.crtrn);
    // One value is laid against the stacked probabilities: with less = 0.2 and equal = 0.5, u =
    // 0.1 answers -1, 0.6 answers 0 and 0.9 answers +1.
    const Real u = static_cast<Real>(Uniform01(rng));
    if (u < p.less)
        return -1;
    if (u < p.less + p.equal)
        return 0;
    return 1;
}

SimulationPlan PlanOf(const Procedure& p)
{
    SimulationPlan plan{DesignOf(p), std::nullopt, p};
    if (p.stopInterval) {
        using P = StoppingRule::Parameter;
        const std::string& name = p.stopInterval->parameter;
        // Any name but the three tested selects Mean, so the name must have been checked before.
        const P parameter = name == "sigma" ? P::Sigma : name == "jnd" ? P::Jnd : name == "criterion" ? P::Criterion : P::Mean;
        plan.stop = StoppingRule{p.minTrials, parameter, static_cast<Real>(p.stopInterval->level),
                                 static_cast<Real>(p.stopInterval->width)};
    }
    return plan;
}

std::string EndText(const std::optional<StoppingRule>& stop, EndReason ended, int answered, int trials,
                    Real intervalWidth)
{
    if (ended != EndReason::IntervalReached || !stop)
        return "all " + std::to_string(trials) + " trials";
    using P = StoppingRule::Parameter;
    const char* name = stop->parameter == P::Mean ? "Mean"
        : stop->parameter == P::Sigma             ? "Sigma"
        : stop->parameter == P::Jnd               ? "JND"
                                                  : "Criterion";
    return "after " + std::to_string(answered) + " of " + std::to_string(trials) + " trials: the "
           + LevelText(static_cast<double>(stop->level)) + " interval of " + name + " is "
           + FixedReal(intervalWidth, 3) + " wide, the target at most " + LevelText(static_cast<double>(stop->width));
}

SimulationResult RunSimulation(const Observer& obs, std::uint64_t seed, const TrialCallback& onTrial,
                               bool parallel, const SimulationPlan& plan)
{
    Rng rng(seed);
    SimulationResult result;
    const Design& design = plan.design;
    result.order = ShuffledSeriesOrder(rng, design.trialsPerSeries);
    result.psi1 = std::make_unique<TPsi>(design);
    result.psi2 = std::make_unique<TPsi>(design);
    result.psi1->UseHelperThread = parallel;
    result.psi2->UseHelperThread = parallel;
    ExperimentRun run(*result.psi1, *result.psi2, result.order, plan.stop);
    run.Start();
    while (!run.Finished()) {
        // The stimulus is read before Record is called, while Current() is still the engine of the
        // trial being answered.
        const AnsweredTrial t = run.Record(SimulatedAnswerAt(obs, design.x.value(run.Current().X()), rng));
        result.answered = t.trial;
        if (onTrial)
            onTrial(t.trial, t.series, t.record, t.ix, t.ir);
        // Record itself may finish the run, through the last trial or the stopping rule, and then
        // no choice is pending.
        if (!run.Finished())
            run.ChooseNext();
    }
    result.ended = run.Ended();
    result.intervalWidth = run.LastIntervalWidth();
    return result;
}

} // namespace psi
