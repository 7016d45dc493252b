#pragma once
// Experiments brought to their last trial in code, for the window tests of
// the end of the experiment.
#include "experimentrun.h"

#include <functional>
#include <memory>

// Series 1 for trials 1..40, series 2 for 41..80.
inline psi::SeriesOrderArray seriesOneThenTwo()
{
    psi::SeriesOrderArray order{};
    for (int t = 1; t <= psi::kTrials; ++t)
        order[std::size_t(t)] = t <= psi::kTrialsPerSeries ? 1 : 2;
    return order;
}

// A run in that order with trials 1..79 answered by `answer(trial)`, waiting
// for the answer to trial 80; `onAnswer` sees each answered trial.
inline std::unique_ptr<psi::ExperimentRun> runToLastTrial(
    psi::TPsi& psi1, psi::TPsi& psi2, const std::function<int(int)>& answer,
    const std::function<void(const psi::AnsweredTrial&)>& onAnswer = {})
{
    auto run = std::make_unique<psi::ExperimentRun>(psi1, psi2, seriesOneThenTwo());
    run->Start();
    while (run->TrialNo() < psi::kTrials) {
        const psi::AnsweredTrial t = run->Answer(answer(run->TrialNo()));
        if (onAnswer)
            onAnswer(t);
    }
    return run;
}
