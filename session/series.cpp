#include "session/series.h"

#include "session/experimentrun.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace psi {

double Uniform01(Rng& rng)
{
    // The top 53 bits as a double in [0, 1); never 1.
    return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

int RandomIndex(int n, double u)
{
    if (n < 1)
        throw std::out_of_range("RandomIndex: n = " + std::to_string(n) + " is below 1");
    const int r = static_cast<int>(u * n) + 1;
    return std::min(r, n);
}

int RandomIndex(int n, Rng& rng) { return RandomIndex(n, Uniform01(rng)); }

SeriesOrderArray ShuffledSeriesOrder(Rng& rng)
{
    SeriesOrderArray order{};
    for (int n = 1; n <= kTrials; ++n)
        order[std::size_t(n)] = n <= kTrialsPerSeries ? 1 : 2;
    // Fisher-Yates from the top, drawing 79 values.
    for (int n = kTrials; n >= 2; --n)
        std::swap(order[std::size_t(n)], order[std::size_t(RandomIndex(n, rng))]);
    return order;
}

int SimulatedAnswer(const Observer& obs, int ix, Rng& rng)
{
    if (obs.lapse > 0 && static_cast<Real>(Uniform01(rng)) < obs.lapse)
        return RandomIndex(3, rng) - 2;
    const AnswerProbs p = ModelProbs(XValue(ix), obs.mean, obs.sigma, obs.crtrn);
    const Real u = static_cast<Real>(Uniform01(rng));
    if (u < p.less)
        return -1;
    if (u < p.less + p.equal)
        return 0;
    return 1;
}

SimulationResult RunSimulation(const Observer& obs, std::uint64_t seed, const TrialCallback& onTrial,
                               bool parallel)
{
    Rng rng(seed);
    SimulationResult result;
    result.order = ShuffledSeriesOrder(rng);
    result.psi1 = std::make_unique<TPsi>();
    result.psi2 = std::make_unique<TPsi>();
    result.psi1->UseHelperThread = parallel;
    result.psi2->UseHelperThread = parallel;
    ExperimentRun run(*result.psi1, *result.psi2, result.order);
    run.Start();
    while (!run.Finished()) {
        const AnsweredTrial t = run.Record(SimulatedAnswer(obs, run.Current().X(), rng));
        if (onTrial)
            onTrial(t.trial, t.series, t.record, t.ix, t.ir);
        if (!run.Finished())
            run.ChooseNext();
    }
    return result;
}

} // namespace psi
