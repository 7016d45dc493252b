#pragma once
// The answers of one run with fixed stimuli, for the benchmarks of the final
// estimates: series 1 steps through the stimuli by 7, series 2 by 11, and
// `obs` answers from seed 7.
#include "model/records.h"
#include "session/series.h"

struct FixedRecords {
    psi::TTrialRec s1[psi::kTrialsPerSeries];
    psi::TTrialRec s2[psi::kTrialsPerSeries];
};

inline FixedRecords FixedRunRecords(const psi::Observer& obs)
{
    psi::Rng rng(7);
    FixedRecords r{};
    for (int n = 0; n < psi::kTrialsPerSeries; ++n) {
        const int x1 = (n * 7) % psi::kNX, x2 = (n * 11) % psi::kNX;
        r.s1[n] = {x1, psi::SimulatedAnswer(obs, x1, rng)};
        r.s2[n] = {x2, psi::SimulatedAnswer(obs, x2, rng)};
    }
    return r;
}
