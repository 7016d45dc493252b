// Cost of the credible intervals and posterior SD on top of the final
// estimates: the four marginals' spreads of one run.
#include "engine/final.h"
#include "engine/intervals.h"
#include "session/series.h"
#include "fixedrecords.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

void BM_ComputeIntervals(benchmark::State& state)
{
    psi::EnsurePFPsi();
    const FixedRecords r = FixedRunRecords(psi::Observer{196.0L, 5.0L, 4.0L});
    auto prior = std::make_unique<psi::TPsi>();
    const psi::TFinalEstimates est =
        psi::ComputeFinalEstimates(prior->Prior().data(), psi::SeriesRecords(r.s1), psi::SeriesRecords(r.s2));
    for (auto _ : state)
        benchmark::DoNotOptimize(psi::ComputeIntervals(est.Marg, 0.95L));
}
BENCHMARK(BM_ComputeIntervals)->Unit(benchmark::kMicrosecond);

} // namespace
