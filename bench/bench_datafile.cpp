// Writing one answer to the trial data file: a single write and fdatasync,
// which the window does between the click and the next choice.
#include "session/store.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

static void BM_AppendTrialRow(benchmark::State& state)
{
    // In the folder the program would use by default, not a RAM-backed /tmp,
    // so the sync reaches a disk.
    const char* home = std::getenv("HOME");
    std::string tmpl = std::string(home ? home : "/tmp") + "/.psi3-bench-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl.data());
    psi::StoredSessionInfo info;
    for (int t = 1; t <= psi::kTrials; ++t)
        info.order[std::size_t(t)] = t <= psi::kTrialsPerSeries ? 1 : 2;
    info.started = psi::IsoLocalTimeNow();
    std::optional<psi::TrialDataWriter> w = psi::TrialDataWriter::Create(dir, info);
    psi::TrialRow row;
    row.answer = {1, 1, 1, 15, 0};
    row.responseMs = 812.345;
    row.standardMs = 2000.0001;
    row.comparisonMs = 2000.0002;
    for (auto _ : state) {
        row.time = psi::IsoLocalTimeNow();
        w->Append(row);
    }
    w->Discard();
    ::rmdir(dir.c_str());
}
BENCHMARK(BM_AppendTrialRow)->Unit(benchmark::kMillisecond)->Iterations(200);
