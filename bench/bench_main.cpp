// Speed of the numerical core: table preparation, stimulus choice, posterior
// update and final estimates.
#include "final.h"
#include "model.h"
#include "series.h"
#include "tpsi.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

void BM_PreparePFPsi(benchmark::State& state)
{
    for (auto _ : state)
        psi::PreparePFPsi();
}
BENCHMARK(BM_PreparePFPsi)->Unit(benchmark::kMillisecond);

void BM_SelectNextX(benchmark::State& state)
{
    psi::EnsurePFPsi();
    auto psi = std::make_unique<psi::TPsi>();  // fresh engine: uniform posterior
    for (auto _ : state)
        psi->SelectNextX();
}
BENCHMARK(BM_SelectNextX)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SelectNextXReference(benchmark::State& state)
{
    psi::EnsurePFPsi();
    auto psi = std::make_unique<psi::TPsi>();
    for (auto _ : state)
        psi->SelectNextXReference();
}
BENCHMARK(BM_SelectNextXReference)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UpdatePosterior(benchmark::State& state)
{
    psi::EnsurePFPsi();
    auto psi = std::make_unique<psi::TPsi>();
    psi->SelectNextX();
    psi->ir = 0;
    for (auto _ : state) {
        psi->NTrial = 0;  // keep the record slot free; the copy is what is timed
        psi->UpdatePosterior();
    }
}
BENCHMARK(BM_UpdatePosterior)->Unit(benchmark::kMicrosecond);

void BM_ComputeFinalEstimates(benchmark::State& state)
{
    psi::EnsurePFPsi();
    psi::Rng rng(7);
    psi::Observer obs{204.0L, 3.0L, 4.0L};
    psi::TTrialRec s1[psi::kTrialsPerSeries], s2[psi::kTrialsPerSeries];
    for (int n = 0; n < psi::kTrialsPerSeries; ++n) {
        const int x1 = (n * 7) % psi::kNX, x2 = (n * 11) % psi::kNX;
        s1[n] = {x1, psi::SimulatedAnswer(obs, x1, rng)};
        s2[n] = {x2, psi::SimulatedAnswer(obs, x2, rng)};
    }
    auto prior = std::make_unique<psi::TPsi>();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            psi::ComputeFinalEstimates(&prior->Prior[0][0][0], psi::SeriesRecords(s1), psi::SeriesRecords(s2)));
}
BENCHMARK(BM_ComputeFinalEstimates)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
