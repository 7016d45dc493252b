#pragma once
// Experiments brought to their last trial in code, for the window tests of
// the end of the experiment.
#include "session/session.h"

#include <functional>

// Series 1 for trials 1..40, series 2 for 41..80.
inline psi::SeriesOrderArray seriesOneThenTwo()
{
    psi::SeriesOrderArray order(psi::kTrials + 1);
    for (int t = 1; t <= psi::kTrials; ++t)
        order[std::size_t(t)] = t <= psi::kTrialsPerSeries ? 1 : 2;
    return order;
}

// A session started in that order with trials 1..79 answered by
// `answer(trial)` (and on disk if it has a data folder), waiting for the
// answer to trial 80.
inline void bringToLastTrial(psi::ExperimentSession& session, const std::function<int(int)>& answer)
{
    session.Start(seriesOneThenTwo(), {});
    while (session.TrialNo() < psi::kTrials) {
        session.Answer(answer(session.TrialNo()), {});
        session.ChooseNext();
    }
}
