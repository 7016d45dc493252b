#pragma once
// Direct access to an engine's state, for tests and benchmarks that need an
// engine in a state the trial cycle does not reach (a stimulus out of range,
// a full record, a scrambled posterior).  The program itself never uses it.
#include "engine/tpsi.h"

#include <stdexcept>

namespace psi {

struct TPsiState {
    // The exact engine's posterior itself, to change in place; the next
    // selection starts from it.
    static std::vector<Real>& Posterior(TPsi& p)
    {
        if (auto* e = std::get_if<ExactEngine>(&p.engine_))
            return e->posterior_;
        throw std::logic_error("TPsiState::Posterior: the general engine's posterior is set with SetPosterior");
    }
    // Either engine starts afresh from the posterior q (design().cells()
    // values), keeping the answers recorded so far.
    static void SetPosterior(TPsi& p, const std::vector<Real>& q)
    {
        if (p.design_.general())
            p.engine_.emplace<GeneralEngine>(p.design_, FilledTable(p.design_), q);
        else
            p.engine_.emplace<ExactEngine>(p.design_, FilledTable(p.design_), q);
    }
    static std::vector<Real>& Prior(TPsi& p) { return p.prior_; }
    static TPsi::TrialRecords& Trials(TPsi& p) { return p.trials_; }
    static int& X(TPsi& p) { return p.ix_; }
    static int& NTrial(TPsi& p) { return p.nTrial_; }
};

} // namespace psi
