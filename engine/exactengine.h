#pragma once
// The exact engine: the default design and every other design without a
// lapse grid or the marginal choice (Design::general() false).
//
// Contract:
//  - Precision: the posterior, the answer probabilities PResp, the
//    conditional posteriors PPost and the entropies are 80-bit long double,
//    computed in a fixed operation order, so every result is reproducible
//    to the last bit.
//  - Tie rule: the smallest expected entropy wins, ties to the lower
//    stimulus (LowestMinimumIndex), compared exactly.
//  - Checked against: the literal loops of selectLiteral (the model's
//    definition, one thread, logl), bit for bit, in tests/engine/
//    engine_test.cpp and screen_test.cpp; an independent 80-bit oracle in
//    screen_test.cpp; recorded bits of whole runs in pinned_test.cpp.
//
// select() first screens the stimuli in double precision (screen.h): the
// default design with its own screen, other designs whose Mean and
// comparisons lie on one lattice with the lattice screen; designs off a
// lattice evaluate every stimulus exactly.  When the screen's proven error
// bound (screen-bound.md) leaves one stimulus, that is the choice and
// nothing is evaluated exactly; when it leaves several, exactly those are
// evaluated and the smallest exact expected entropy wins.  Either way the
// chosen stimulus is the one of the literal loops.  The exact values of any
// stimulus select() did not evaluate are computed on first request, from the
// posterior as it was at the selection; update() computes only the one
// conditional posterior it copies.
#include "engine/selectionstats.h"
#include "model/design.h"
#include "model/model.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace psi {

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

class ExactEngine {
public:
    // Starts from the posterior `start` (design.cells() values).
    ExactEngine(const Design& design, const ModelTable& table, const std::vector<Real>& start);
    ~ExactEngine();
    ExactEngine(const ExactEngine&) = delete;
    ExactEngine& operator=(const ExactEngine&) = delete;

    // The choice, shared with the helper thread if `helper`; returns it.
    int select(bool helper);
    // The choice in the literal loop order of the model, on one thread: the
    // reference select() is checked against.
    int selectLiteral();
    // The posterior becomes the conditional posterior of answer r to
    // stimulus x; FloatingPointError leaves it as it was.
    void update(int x, int r);

    // Unchecked: the caller has checked the indices.
    Real presp(int r, int x) const;
    Real entropy(int x, int r) const;
    Real expEntropy(int x) const;
    const Real* slice(int x, int r) const;
    const std::vector<Real>& posterior() const { return posterior_; }
    SelectionStats stats() const { return stats_; }

private:
    // Tests and benchmarks put an engine into a given state (engine/tpsistate.h).
    friend struct TPsiState;

    Design design_;
    const ModelTable* table_;
    std::vector<Real> posterior_;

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
    std::vector<Real> basis_;          // the posterior at the last selection
    std::vector<Real> updated_;        // the new posterior, before it replaces the posterior
    std::unique_ptr<ScreenWork> screen_;
    const ScreenTables* exactTables_ = nullptr;  // of the last selection, if it had them
    bool selected_ = false;
    int chosen_ = 0;  // the stimulus select() chose
    unsigned short x87Control_ = 0;  // floating-point control at the last selection
    unsigned mxcsr_ = 0;
    mutable SelectionStats stats_;
    // The screen of other designs whose table is compact (null otherwise).
    const LatticeScreen* lattice_ = nullptr;
    std::unique_ptr<LatticeScreenWork> latticeWork_;

    void beginSelection();
    bool screenCandidates(std::vector<char>& candidate, bool helper);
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
};

} // namespace psi
