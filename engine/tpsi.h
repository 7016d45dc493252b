#pragma once
// Adaptive engine of one series.
//
// A TPsi holds the posterior over the grid points of its design (33201 for
// the default).  SelectNextX chooses
// the stimulus ix with the smallest expected entropy after the answer;
// UpdatePosterior(ir) records the observer's answer ir to it and replaces
// the posterior by the conditional posterior PPost of (ix, ir).  All
// arithmetic follows a fixed operation order, so results are reproducible
// to the last bit and equal to the literal loops of SelectNextXReference.
//
// SelectNextX first screens the stimuli in double precision (screen.h):
// the default design with its own screen, other designs whose Mean and
// comparisons lie on one lattice with the lattice screen; designs off a
// lattice evaluate every stimulus exactly.
// When the screen's proven error bound leaves one stimulus, that is the
// choice and nothing is evaluated exactly; when it leaves several, exactly
// those are evaluated and the smallest exact expected entropy wins.  Either
// way the chosen stimulus is the one of the literal loops.  The exact values
// (PResp, PPost, Entropy, ExpEntropy) of any stimulus SelectNextX did not
// evaluate are computed on first request, from the posterior as it was at
// the selection; UpdatePosterior computes only the one conditional posterior
// it copies.
#include "model/design.h"
#include "model/model.h"
#include "model/records.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace psi {

// x * ln x for x > 0, else +0.
Real XLnX(Real x);

// The expected entropy after a stimulus: the entropy of the conditional
// posterior of each answer weighted by the answer's predicted probability,
// both indexed by answer + 1.  Added in the order +1, 0, -1, which fixes the
// last bits; every path of the stimulus choice uses this one function.
inline Real ExpectedEntropy(const std::array<Real, kNResp>& presp, const std::array<Real, kNResp>& entropy)
{
    return ((entropy[2] * presp[2]) + (entropy[1] * presp[1])) + (entropy[0] * presp[0]);
}

// Index of the first smallest value: a later value replaces the current best
// only if it is strictly smaller, so ties go to the lower index.
int LowestMinimumIndex(const Real* values, int count);

struct ScreenTables;
struct ScreenWork;
struct LatticeScreen;
struct LatticeScreenWork;
class GeneralChoice;
class GeneralPosterior;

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
    // the general path (engine/general.h) have no literal loops here: their
    // reference is in the tests, and this is SelectNextX.
    void SelectNextXReference();

    // How the last selection went: whether the screen's preconditions held,
    // how many stimuli it left (all of them when they did not), how many of them
    // SelectNextX evaluated exactly (none when one was left), and how many
    // stimuli have been evaluated exactly since, on request.
    struct SelectionStats {
        bool screened = false;
        int candidates = 0;
        int exact = 0;
        int onRequest = 0;
    };
    SelectionStats LastSelectionStats() const { return stats_; }

private:
    // Tests and benchmarks put an engine into a given state (engine/tpsistate.h).
    friend struct TPsiState;

    Design design_;
    const ModelTable* table_;
    mutable std::vector<Real> posterior_;  // behind the general path's own until read
    std::vector<Real> prior_;
    TrialRecords trials_;
    int ix_ = 0;
    int ir_ = 0;
    int nTrial_ = 0;

public:
    // SelectNextX shares its work between the calling thread and the
    // process's one helper thread (when that is free); callers that already
    // run engines in parallel turn this off.  The results are the same
    // either way.  (Declared after the state, which keeps the engine's
    // layout in memory, and with it the choice's speed, as it was.)
    bool UseHelperThread = true;

private:
    using Slices = std::unique_ptr<Real[]>;  // the three slices of one stimulus, [ir + 1][g]

    // The exact values of the last selection; known_[x] once they are there.
    mutable std::vector<std::array<Real, kNResp>> presp_;    // [ix][ir + 1]
    mutable std::vector<std::array<Real, kNResp>> entropy_;  // [ix][ir + 1]
    mutable std::vector<Real> expEntropy_;
    mutable std::vector<char> known_;
    // Slices kept for the chosen stimulus and for those asked for; spare
    // buffers are reused.  The buffers of the exact evaluation are made when
    // it is first needed (most runs never need it), then kept.
    mutable std::vector<Slices> slices_;
    mutable std::vector<Slices> spare_;
    mutable std::vector<Real> terms_;  // x ln x of each slice entry
    std::vector<Real> basis_;          // Posterior at the last selection
    std::vector<Real> updated_;        // the new posterior, before it replaces Posterior
    std::unique_ptr<ScreenWork> screen_;
    const ScreenTables* exactTables_ = nullptr;  // of the last selection, if it had them
    bool selected_ = false;
    int chosen_ = 0;  // the stimulus SelectNextX chose
    unsigned short x87Control_ = 0;  // floating-point control at the last selection
    unsigned mxcsr_ = 0;
    mutable SelectionStats stats_;
    // The screen of other designs whose table is compact (null otherwise).
    const LatticeScreen* lattice_ = nullptr;
    std::unique_ptr<LatticeScreenWork> latticeWork_;
    // The choice of designs with a lapse grid or the marginal choice, and
    // their posterior in double precision.  Posterior() widens it into
    // posterior_ when asked (posteriorBehind_); a posterior put in from
    // outside (TPsiState) is taken over at the next selection or update
    // (generalBehind_).
    std::unique_ptr<GeneralChoice> general_;
    std::unique_ptr<GeneralPosterior> generalPosterior_;
    mutable bool posteriorBehind_ = false;
    bool generalBehind_ = false;
    void selectGeneral();
    void catchUpGeneral();

    void beginSelection();
    bool screenCandidates(std::vector<char>& candidate);
    Slices newSlices() const;
    Slices takeSlices() const;
    int evaluate(int x, Real* slices, bool helper) const;  // returns the helper's trapped flags
    void evaluateLater(int x, Real* slices) const;
    void conditionalPosterior(int x, int r, Real* out) const;

    // The table column of stimulus x and answer r: for each Mean i, the
    // entries of its grid points (j, k) in grid order, `stride` apart.  From
    // the screen's compact copy of PFPsi when the selection had it (the same
    // values, in 3 MB that stay in the cache), else from the table itself.
    struct Column {
        std::vector<const Real*> start;  // [i]
        std::size_t stride;
        int block;  // grid points of one Mean
        void prefetch(const Real* f, int n) const
        {
            if (stride != 1)
                __builtin_prefetch(f + std::size_t(std::min(n + 16, block - 1)) * stride);
        }
    };
    Column columnOf(int r, int x) const;
    void ensureKnown(int x) const;
    void computeExpectedAndChoose();
};

} // namespace psi
