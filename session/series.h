#pragma once
// Random series order and a simulated observer.
//
// The experiment interleaves two series of 40 trials in an order shuffled by
// Fisher-Yates with RandomIndex.  The same code serves the window, the
// command-line simulation and the tests, so a simulated run follows exactly
// the procedure an observer goes through.
#include "model/model.h"
#include "engine/tpsi.h"
#include "formats/procedure.h"
#include "session/stopping.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace psi {


using Rng = std::mt19937_64;

// Uniform in [0, 1), 53 random bits.
double Uniform01(Rng& rng);

// r = trunc(u * n) + 1, at most n; u is the generator's next value in [0, 1).
int RandomIndex(int n, double u);
int RandomIndex(int n, Rng& rng);

// SeriesOrder[1..2T] (index 0 unused) for T trials per series (40 in the
// default design): T ones then T twos, shuffled by swapping n with
// RandomIndex(n) for n = 2T down to 2.
SeriesOrderArray ShuffledSeriesOrder(Rng& rng, int trialsPerSeries = kTrialsPerSeries);

// An observer with true parameters in pixels (off-grid values allowed), who
// on a share `lapse` of the trials (0 <= lapse < 1) does not look and presses
// one of the three buttons at random, which the model does not know.
struct Observer {
    Real mean = 200;
    Real sigma = 4;
    Real crtrn = 3;
    Real lapse = 0;
};

// The observer's answer (-1, 0, +1) to stimulus ix, drawn with the model's
// probabilities.  With a lapse rate, one value of the generator first decides
// whether the trial is a lapse, and a lapse takes a second one for the button;
// without, the generator gives exactly one value per answer.
int SimulatedAnswer(const Observer& obs, int ix, Rng& rng);
// The same for a comparison of x (in the design's unit).
int SimulatedAnswerAt(const Observer& obs, Real x, Rng& rng);

// One whole two-series experiment against `obs` with the generator seeded by
// `seed`: the series order is shuffled first, then every answer is drawn from
// the same generator.  `onTrial(trialNo, series, record, ix, ir)` is called
// after each answer is recorded.  The two engines are returned filled.
struct SimulationResult {
    std::unique_ptr<TPsi> psi1;
    std::unique_ptr<TPsi> psi2;
    SeriesOrderArray order;
    int answered = 0;  // trials run: fewer than the order's when a stopping rule ended the run
    EndReason ended = EndReason::NotEnded;
    Real intervalWidth = 0;  // the stopping rule's interval after the last check
};
// What a simulated run runs: the design of both series and the rule that
// may end it early (the default: the experiment as it has always run).
struct SimulationPlan {
    Design design;
    std::optional<StoppingRule> stop;
    Procedure procedure;  // what the runs' files record
};
// The plan of a checked procedure: its design and, when it sets an interval
// target, its stopping rule; the procedure itself.
SimulationPlan PlanOf(const Procedure& p);
// Why a run ended, in words: "all 80 trials" or "after 46 of 80 trials: the
// 0.95 interval of Mean is 3.912 wide, the target at most 4".
std::string EndText(const std::optional<StoppingRule>& stop, EndReason ended, int answered, int trials,
                    Real intervalWidth);
using TrialCallback = std::function<void(int trialNo, int series, int record, int ix, int ir)>;
// `parallel` lets each stimulus choice use a helper thread.
SimulationResult RunSimulation(const Observer& obs, std::uint64_t seed,
                               const TrialCallback& onTrial = {}, bool parallel = true,
                               const SimulationPlan& plan = SimulationPlan());

} // namespace psi
