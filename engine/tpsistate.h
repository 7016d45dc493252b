#pragma once
// Direct access to an engine's state, for tests and benchmarks that need an
// engine in a state the trial cycle does not reach (a stimulus out of range,
// a full record, a scrambled posterior).  The program itself never uses it.
#include "engine/tpsi.h"

namespace psi {

struct TPsiState {
    static std::vector<Real>& Posterior(TPsi& p)
    {
        p.Posterior();
        p.generalBehind_ = p.generalPosterior_ != nullptr;
        return p.posterior_;
    }
    static std::vector<Real>& Prior(TPsi& p) { return p.prior_; }
    static TPsi::TrialRecords& Trials(TPsi& p) { return p.trials_; }
    static int& X(TPsi& p) { return p.ix_; }
    static int& NTrial(TPsi& p) { return p.nTrial_; }
};

} // namespace psi
