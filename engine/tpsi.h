#pragma once
// Adaptive engine of one series: the door the rest of the program uses.
//
// A TPsi holds the answers of its series and one of two engines, chosen by
// the design once (Design::general()):
//  - ExactEngine (engine/exactengine.h): the default design and the other
//    designs without a lapse grid or the marginal choice.  80-bit long
//    double posterior, every result to the last bit that of the literal
//    loops of SelectNextXReference, ties to the lower stimulus.
//  - GeneralEngine (engine/generalengine.h): designs with a lapse grid or
//    the marginal choice.  Double-precision posterior and choice, expected
//    entropies within 1e-9 nats of the smallest tied, ties to the lower
//    stimulus.
// Each engine's header states its contract and what it is checked against.
// TPsi checks every index and argument, keeps the trial records, and
// forwards the rest.
//
// SelectNextX chooses the stimulus ix with the smallest expected entropy
// after the answer; UpdatePosterior(ir) records the observer's answer ir to
// it and replaces the posterior by the conditional posterior PPost of
// (ix, ir).
#include "engine/exactengine.h"
#include "engine/fastlog.h"
#include "engine/generalengine.h"
#include "engine/selectionstats.h"
#include "model/design.h"
#include "model/model.h"
#include "model/records.h"

#include <variant>
#include <vector>

namespace psi {

class TPsi {
public:
    explicit TPsi(const Design& design = DefaultDesign());
    ~TPsi();
    TPsi(const TPsi&) = delete;
    TPsi& operator=(const TPsi&) = delete;

    void SelectNextX();
    // Records `answer` (-1, 0, +1) to the stimulus X() as the next trial.
    // Throws std::out_of_range, changing nothing, for a bad answer or
    // stimulus or when all the series's trials are recorded.
    void UpdatePosterior(int answer);

    // Checked accessors; they throw std::out_of_range on a bad index.  They
    // describe the last selection; values SelectNextX did not need are
    // computed on first request, on the calling thread (not thread-safe on
    // one engine).
    Real PResp(int ir, int ix) const;
    Real PPost(int i, int j, int k, int ix, int ir) const;
    Real Entropy(int ix, int ir) const;
    Real ExpEntropy(int ix) const;
    const TTrialRec& Trial(int n) const;  // n = 1..trials per series

    // The conditional posterior of (ix, ir) over the grid, [i][j][k] order
    // (design().cells() values, [l][i][j][k] with a lapse grid; PPost reads
    // the first lapse value's); valid until the next selection.
    const Real* PPostSlice(int ix, int ir) const;

    using TrialRecords = std::vector<TTrialRec>;  // [1..trials per series]; [0] unused

    const Design& design() const { return design_; }
    // Grid distributions in [i][j][k] order (design().cells() values,
    // [l][i][j][k] with a lapse grid).
    const std::vector<Real>& Posterior() const;
    const std::vector<Real>& Prior() const { return prior_; }
    const TrialRecords& Trials() const { return trials_; }
    int X() const { return ix_; }            // the stimulus of the last selection
    int LastAnswer() const { return ir_; }   // the answer of the last recorded trial
    int NTrial() const { return nTrial_; }   // trials recorded, 0..trials per series

    // Stimulus choice on one thread in the literal loop order of the model;
    // the reference the fast SelectNextX is checked against.  Designs on
    // the general engine have no literal loops here: their reference is in
    // the tests, and this is SelectNextX.
    void SelectNextXReference();

    // How the last selection went (engine/selectionstats.h).
    using SelectionStats = psi::SelectionStats;
    SelectionStats LastSelectionStats() const;

    // SelectNextX shares its work between the calling thread and the
    // process's one helper thread (when that is free); callers that already
    // run engines in parallel turn this off.  The results are the same
    // either way.
    bool UseHelperThread = true;

private:
    // Tests and benchmarks put an engine into a given state (engine/tpsistate.h).
    friend struct TPsiState;

    using Engine = std::variant<ExactEngine, GeneralEngine>;
    static Engine makeEngine(const Design& design, const std::vector<Real>& start);
    static std::vector<Real> zeroedPrior(const Design& design);

    Design design_;
    std::vector<Real> prior_;
    TrialRecords trials_;
    int ix_ = 0;
    int ir_ = 0;
    int nTrial_ = 0;
    Engine engine_;

    template <class F>
    decltype(auto) forward(F&& f) const
    {
        return std::visit(f, engine_);
    }
};

} // namespace psi
