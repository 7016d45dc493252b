#pragma once
// When a run ends before its last trial.
#include "model/model.h"

namespace psi {

// Ends a run once both series hold at least minTrials answers and the
// combined posterior's credible interval of `parameter` at `level` is at
// most `width` wide.
struct StoppingRule {
    enum class Parameter { Mean, Sigma, Jnd, Criterion };
    int minTrials = 0;
    Parameter parameter = Parameter::Mean;
    Real level = 0.95L;
    Real width = 0;
};

// Why a run ended.
enum class EndReason { NotEnded, AllTrials, IntervalReached };

} // namespace psi
