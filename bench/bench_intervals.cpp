// Cost of the credible intervals and posterior SD on top of the final
// estimates: the four marginals' spreads of one run.
#include "engine/final.h"
#include "engine/intervals.h"
#include "engine/series.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

void BM_ComputeIntervals(benchmark::State& state)
{
    psi::EnsurePFPsi();
    psi::Rng rng(7);
    const psi::Observer obs{196.0L, 5.0L, 4.0L};
    psi::TTrialRec s1[psi::kTrialsPerSeries], s2[psi::kTrialsPerSeries];
    for (int n = 0; n < psi::kTrialsPerSeries; ++n) {
        const int x1 = (n * 7) % psi::kNX, x2 = (n * 11) % psi::kNX;
        s1[n] = {x1, psi::SimulatedAnswer(obs, x1, rng)};
        s2[n] = {x2, psi::SimulatedAnswer(obs, x2, rng)};
    }
    auto prior = std::make_unique<psi::TPsi>();
    const psi::TFinalEstimates est =
        psi::ComputeFinalEstimates(&prior->Prior[0][0][0], psi::SeriesRecords(s1), psi::SeriesRecords(s2));
    for (auto _ : state)
        benchmark::DoNotOptimize(psi::ComputeIntervals(est.Marg, 0.95L));
}
BENCHMARK(BM_ComputeIntervals)->Unit(benchmark::kMicrosecond);

} // namespace
