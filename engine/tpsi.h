#pragma once
// Adaptive engine of one series.
//
// A TPsi holds the posterior over the 33201 grid points.  SelectNextX computes,
// for all 31 stimuli and 3 answers, the predicted answer probabilities PResp,
// the conditional posteriors PPost and their entropies, and sets ix to the
// stimulus with the smallest expected entropy.  The caller stores the
// observer's answer in ir and calls UpdatePosterior, which records the trial
// and copies the matching PPost slice into Posterior.  All arithmetic follows a
// fixed operation order, so results are reproducible to the last bit.
#include "model.h"

#include <array>
#include <vector>

namespace psi {

struct TTrialRec {
    int ixrec = 0;  // stimulus index 0..30
    int irrec = 0;  // answer code -1, 0, +1
    friend bool operator==(const TTrialRec&, const TTrialRec&) = default;
};

inline constexpr int kTrialsPerSeries = 40;

using GridArray = Real[kNMean][kNSigma][kNCrtrn];

// x * ln x for x > 0, else +0.
Real XLnX(Real x);

// Index of the first smallest value: a later value replaces the current best
// only if it is strictly smaller, so ties go to the lower index.
int LowestMinimumIndex(const Real* values, int count);

class TPsi {
public:
    TPsi();

    void SelectNextX();
    void UpdatePosterior();

    // Checked accessors; they throw std::out_of_range on a bad index.
    Real PResp(int ir, int ix) const;
    Real PPost(int i, int j, int k, int ix, int ir) const;
    Real Entropy(int ix, int ir) const;
    Real ExpEntropy(int ix) const;
    const TTrialRec& Trial(int n) const;  // n = 1..40

    // The conditional posterior of (ix, ir) over the grid, [i][j][k] order.
    const Real* PPostSlice(int ix, int ir) const;

    GridArray Posterior{};
    GridArray Prior{};
    std::array<TTrialRec, kTrialsPerSeries + 1> Trials{};  // [1..40]; [0] unused
    int ix = 0;
    int ir = 0;
    int NTrial = 0;

    // SelectNextX shares its sums between the calling thread and one helper
    // thread; callers that already run engines in parallel turn this off.
    // The results are the same either way.
    bool UseHelperThread = true;

    // Stimulus choice on one thread in the literal loop order of the model;
    // the reference the fast SelectNextX is checked against.
    void SelectNextXReference();

private:
    Real presp_[kNResp][kNX]{};       // [ir + 1][ix]
    Real entropy_[kNX][kNResp]{};     // [ix][ir + 1]
    Real expEntropy_[kNX]{};
    // Stored slice-major, [ix][ir + 1][grid point], so a slice is contiguous
    // and UpdatePosterior is one copy; readers index it as [i][j][k][ix][ir].
    std::vector<Real> ppost_;

    Real* slice(int x, int r) { return ppost_.data() + (std::size_t(x) * kNResp + std::size_t(r + 1)) * kGrid; }
    void computeExpectedAndChoose();
};

} // namespace psi
