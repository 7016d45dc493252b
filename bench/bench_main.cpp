// Speed of the numerical core: table preparation, stimulus choice, posterior
// update and final estimates.
#include "engine/final.h"
#include "model/model.h"
#include "engine/screen.h"
#include "session/series.h"
#include "engine/tpsi.h"
#include "engine/tpsistate.h"
#include "fixedrecords.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

namespace {

void BM_PreparePFPsi(benchmark::State& state)
{
    for (auto _ : state)
        psi::PreparePFPsi();
}
BENCHMARK(BM_PreparePFPsi)->Unit(benchmark::kMillisecond);

// A fresh engine (uniform posterior), or one after 20 answers of a simulated
// observer (a concentrated posterior).
std::unique_ptr<psi::TPsi> engineAfter(int answers)
{
    psi::EnsurePFPsi();
    auto psi = std::make_unique<psi::TPsi>();
    psi::Rng rng(3);
    const psi::Observer obs{204.0L, 6.0L, 5.0L};
    for (int n = 0; n < answers; ++n) {
        psi->SelectNextX();
        psi->UpdatePosterior(psi::SimulatedAnswer(obs, psi->X(), rng));
    }
    return psi;
}

void BM_SelectNextX(benchmark::State& state)
{
    auto psi = engineAfter(static_cast<int>(state.range(0)));
    for (auto _ : state)
        psi->SelectNextX();
    state.counters["exact"] = psi->LastSelectionStats().exact;
}
BENCHMARK(BM_SelectNextX)->Arg(0)->Arg(20)->ArgName("answers")->Unit(benchmark::kMillisecond)->UseRealTime();

// The same on one thread.
void BM_SelectNextXOneThread(benchmark::State& state)
{
    auto psi = engineAfter(static_cast<int>(state.range(0)));
    psi->UseHelperThread = false;
    for (auto _ : state)
        psi->SelectNextX();
}
BENCHMARK(BM_SelectNextXOneThread)->Arg(0)->Arg(20)->ArgName("answers")->Unit(benchmark::kMillisecond)->UseRealTime();

// A procedure with a Mean grid four times finer (0.5 px, 121 values) and
// the default's comparisons, Sigma and Criterion: no screen yet, so every
// stimulus is evaluated exactly.  On one thread, after 20 answers.
void BM_SelectNextXFineMean(benchmark::State& state)
{
    psi::Design d;
    d.mean = {121, 170.0L, 0.5L};
    auto psi = std::make_unique<psi::TPsi>(d);
    psi->UseHelperThread = false;
    psi::Rng rng(3);
    const psi::Observer obs{204.0L, 6.0L, 5.0L};
    for (int n = 0; n < 20; ++n) {
        psi->SelectNextX();
        psi->UpdatePosterior(psi::SimulatedAnswer(obs, psi->X(), rng));
    }
    for (auto _ : state)
        psi->SelectNextX();
    state.counters["exact"] = psi->LastSelectionStats().exact;
}
BENCHMARK(BM_SelectNextXFineMean)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// procedures/lapse-robust.json's design: a 1-px Mean grid (61 values), the
// default's Sigma, Criterion and comparisons, lapse rates 0 to 0.1 in steps
// of 0.025 (5), stimuli chosen for Mean and Sigma: 326,655 cells.
psi::Design lapseRobustDesign()
{
    psi::Design d;
    d.mean = {61, 170.0L, 1.0L};
    d.lapses = {5, 0.0L, 0.025L};
    d.chooseBy = psi::Design::ChooseBy::Marginal;
    d.interest = psi::Design::kMean | psi::Design::kSigma;
    return d;
}

std::unique_ptr<psi::TPsi> lapseRobustAfter(int answers)
{
    auto psi = std::make_unique<psi::TPsi>(lapseRobustDesign());
    psi->UseHelperThread = false;
    psi::Rng rng(3);
    const psi::Observer obs{201.0L, 5.0L, 4.0L, 0.05L};
    for (int n = 0; n < answers; ++n) {
        psi->SelectNextX();
        psi->UpdatePosterior(psi::SimulatedAnswer(obs, psi->X(), rng));
    }
    return psi;
}

// A choice of the lapse-robust procedure on one thread, after 20 answers.
void BM_SelectNextXLapseRobust(benchmark::State& state)
{
    auto psi = lapseRobustAfter(20);
    for (auto _ : state)
        psi->SelectNextX();
}
BENCHMARK(BM_SelectNextXLapseRobust)->Unit(benchmark::kMillisecond)->UseRealTime();

// Its update: the conditional posterior of the answer over all cells, which
// then takes the posterior's place.
void BM_UpdatePosteriorLapseRobust(benchmark::State& state)
{
    auto psi = lapseRobustAfter(20);
    psi->SelectNextX();
    for (auto _ : state) {
        psi::TPsiState::NTrial(*psi) = 20;  // keep the record slot free
        psi->UpdatePosterior(0);
    }
}
BENCHMARK(BM_UpdatePosteriorLapseRobust)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The double-precision screen alone (all 51 Sigma blocks on one thread and
// the combination), the part of a choice that is left when the screen leaves
// one stimulus.
void BM_Screen(benchmark::State& state)
{
    auto psi = engineAfter(static_cast<int>(state.range(0)));
    const psi::ScreenTables* tables = psi::ScreenTablesForPFPsi();
    auto work = std::make_unique<psi::ScreenWork>();
    double info[psi::kNX];
    for (auto _ : state) {
        for (int j = 0; j < psi::kNSigma; ++j)
            psi::ScreenSigma(*tables, psi->Posterior().data(), j, *work);
        benchmark::DoNotOptimize(psi::ScreenFinish(*work, info));
    }
}
BENCHMARK(BM_Screen)->Arg(0)->Arg(20)->ArgName("answers")->Unit(benchmark::kMillisecond)->UseRealTime();

// One whole simulated two-series run on one thread (80 choices and updates),
// without the final estimates: the work of one run of a study.
void BM_SimulatedRun(benchmark::State& state)
{
    psi::EnsurePFPsi();
    std::uint64_t seed = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(psi::RunSimulation(psi::Observer{204.0L, 6.0L, 5.0L}, seed++, {}, false));
}
BENCHMARK(BM_SimulatedRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SelectNextXReference(benchmark::State& state)
{
    auto psi = engineAfter(static_cast<int>(state.range(0)));
    for (auto _ : state)
        psi->SelectNextXReference();
}
BENCHMARK(BM_SelectNextXReference)->Arg(0)->Arg(20)->ArgName("answers")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UpdatePosterior(benchmark::State& state)
{
    psi::EnsurePFPsi();
    auto psi = std::make_unique<psi::TPsi>();
    psi->SelectNextX();
    for (auto _ : state) {
        psi::TPsiState::NTrial(*psi) = 0;  // keep the record slot free; the copy is what is timed
        psi->UpdatePosterior(0);
    }
}
BENCHMARK(BM_UpdatePosterior)->Unit(benchmark::kMicrosecond);

void BM_ComputeFinalEstimates(benchmark::State& state)
{
    psi::EnsurePFPsi();
    const FixedRecords r = FixedRunRecords(psi::Observer{204.0L, 3.0L, 4.0L});
    auto prior = std::make_unique<psi::TPsi>();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            psi::ComputeFinalEstimates(prior->Prior().data(), psi::SeriesRecords(r.s1), psi::SeriesRecords(r.s2)));
}
BENCHMARK(BM_ComputeFinalEstimates)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
