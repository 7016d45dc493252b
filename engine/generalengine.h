#pragma once
// The general engine: designs with the lapse rate as a grid parameter or
// with the marginal choice (Design::general() true).
//
// Contract:
//  - Precision: the posterior and every value of the choice are double
//    (general.h: GeneralPosterior, GeneralChoice); the posterior is widened
//    to long double only when read, exactly.  The final estimates do not
//    read it: they are computed in extended precision from the answers.
//  - Tie rule: expected entropies within kChoiceTie (1e-9 nats) of the
//    smallest count as equal, and the lowest stimulus among them wins
//    (TiedMinimumIndex), so any careful computation of the same entropies
//    makes the same choice, although its last bits differ.
//  - Checked against: a plain long double implementation written from the
//    model's definition (no table, no screen, no double precision) in
//    tests/engine/general_test.cpp: the same choice at every trial of whole
//    runs, expected entropies and posteriors within 1e-12.  It has no
//    literal loops of its own; TPsi::SelectNextXReference is its select().
//
// PResp, Entropy and ExpEntropy of every stimulus are known from the
// selection; the conditional posteriors are computed on request, from the
// posterior as it was at the selection.
#include "engine/general.h"
#include "engine/selectionstats.h"
#include "engine/threads.h"
#include "model/design.h"
#include "model/model.h"

#include <array>
#include <memory>
#include <vector>

namespace psi {

class GeneralEngine {
public:
    // Starts from the posterior `start` (design.cells() values, rounded to
    // double).
    GeneralEngine(const Design& design, const ModelTable& table, const std::vector<Real>& start);
    ~GeneralEngine();
    GeneralEngine(const GeneralEngine&) = delete;
    GeneralEngine& operator=(const GeneralEngine&) = delete;

    // The choice, shared with the helper thread if `helper`; returns it.
    int select(bool helper);
    // The posterior becomes the conditional posterior of answer r to
    // stimulus x; FloatingPointError leaves it as it was.
    void update(int x, int r);

    // Unchecked: the caller has checked the indices.
    Real presp(int r, int x) const { return presp_[std::size_t(x)][std::size_t(r + 1)]; }
    Real entropy(int x, int r) const { return entropy_[std::size_t(x)][std::size_t(r + 1)]; }
    Real expEntropy(int x) const { return expEntropy_[std::size_t(x)]; }
    const Real* slice(int x, int r) const;
    const std::vector<Real>& posterior() const;
    SelectionStats stats() const { return stats_; }

private:
    using Slices = std::unique_ptr<Real[]>;  // the three slices of one stimulus, [ir + 1][c]

    Design design_;
    GeneralChoice choice_;
    GeneralPosterior posterior_;
    // The posterior widened, made when first read and brought up to date
    // when read after a change (behind_).
    mutable std::vector<Real> widened_;
    mutable bool behind_ = true;
    // The values of the last selection.
    std::vector<std::array<Real, kNResp>> presp_;    // [ix][ir + 1]
    std::vector<std::array<Real, kNResp>> entropy_;  // [ix][ir + 1]
    std::vector<Real> expEntropy_;
    // Slices asked for since the last selection; spare buffers are reused.
    mutable std::vector<Slices> slices_;
    mutable std::vector<Slices> spare_;
    std::vector<Real> zeros_;  // the slices before any selection
    bool selected_ = false;
    FpuControl control_{};  // floating-point control at the last selection
    mutable SelectionStats stats_;
};

} // namespace psi
