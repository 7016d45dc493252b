#include "tpsi.h"

#include "fastlog.h"
#include "fpcheck.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace psi {

namespace {

void checkIndex(const char* what, int value, int lo, int hi)
{
    if (value < lo || value > hi)
        throw std::out_of_range(std::string("TPsi: ") + what + " = " + std::to_string(value)
                                + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
}

Real* flat(GridArray& a) { return &a[0][0][0]; }

} // namespace

Real XLnX(Real x)
{
    // Logarithm first, then the product; zero probabilities add nothing.
    return x > 0 ? logl(x) * x : 0.0L;
}

int LowestMinimumIndex(const Real* values, int count)
{
    int best = 0;
    for (int c = 1; c < count; ++c)
        if (values[c] < values[best])
            best = c;
    return best;
}

TPsi::TPsi() : ppost_(std::size_t(kNX) * kNResp * kGrid, 0.0L)
{
    const Real uniform = 1.0L / static_cast<Real>(kGrid);
    for (int i = 0; i < kNMean; ++i)
        for (int j = 0; j < kNSigma; ++j)
            for (int k = 0; k < kNCrtrn; ++k) {
                Posterior[i][j][k] = uniform;
                Prior[i][j][k] = uniform;
            }
}

Real TPsi::PResp(int r, int x) const
{
    checkIndex("ir", r, -1, 1);
    checkIndex("ix", x, 0, kNX - 1);
    return presp_[r + 1][x];
}

Real TPsi::PPost(int i, int j, int k, int x, int r) const
{
    checkIndex("i", i, 0, kNMean - 1);
    checkIndex("j", j, 0, kNSigma - 1);
    checkIndex("k", k, 0, kNCrtrn - 1);
    return PPostSlice(x, r)[gridIndex(i, j, k)];
}

const Real* TPsi::PPostSlice(int x, int r) const
{
    checkIndex("ix", x, 0, kNX - 1);
    checkIndex("ir", r, -1, 1);
    return ppost_.data() + (std::size_t(x) * kNResp + std::size_t(r + 1)) * kGrid;
}

Real TPsi::Entropy(int x, int r) const
{
    checkIndex("ix", x, 0, kNX - 1);
    checkIndex("ir", r, -1, 1);
    return entropy_[x][r + 1];
}

Real TPsi::ExpEntropy(int x) const
{
    checkIndex("ix", x, 0, kNX - 1);
    return expEntropy_[x];
}

const TTrialRec& TPsi::Trial(int n) const
{
    checkIndex("trial number", n, 1, kTrialsPerSeries);
    return Trials[std::size_t(n)];
}

void TPsi::computeExpectedAndChoose()
{
    // Weighted in the order +1, 0, -1.
    for (int x = 0; x < kNX; ++x)
        expEntropy_[x] = ((entropy_[x][2] * presp_[2][x]) + (entropy_[x][1] * presp_[1][x]))
                         + (entropy_[x][0] * presp_[0][x]);
    ix = LowestMinimumIndex(expEntropy_, kNX);
}

// The 93 sums of each step are independent, and every one of them is
// accumulated over the grid in i, j, k order exactly as in the literal loops,
// so the results are bit-identical to SelectNextXReference.  The stimuli are
// split between two threads; each sum lives on one thread only.
void TPsi::SelectNextX()
{
    FpCheck check("TPsi::SelectNextX");
    const Real* post = flat(Posterior);

    auto work = [&](int x0, int x1) -> int {
        std::feclearexcept(kTrappedFlags);
        // Step 1: predicted answer probabilities.
        Real acc[kNResp][kNX] = {};
        for (int g = 0; g < kGrid; ++g) {
            const Real p = post[g];
            for (int r = 0; r < kNResp; ++r) {
                const Real* pf = PFPsi.row(r - 1, g);
                for (int x = x0; x < x1; ++x)
                    acc[r][x] = acc[r][x] + pf[x] * p;
            }
        }
        for (int r = 0; r < kNResp; ++r)
            for (int x = x0; x < x1; ++x)
                presp_[r][x] = acc[r][x];

        // Step 2: the conditional posteriors.  Blocks of grid points keep
        // the table rows in cache while each slice is written in order.
        constexpr int kBlock = 64;
        for (int g0 = 0; g0 < kGrid; g0 += kBlock) {
            const int g1 = std::min(g0 + kBlock, kGrid);
            for (int x = x0; x < x1; ++x)
                for (int r = 0; r < kNResp; ++r) {
                    const Real pr = presp_[r][x];
                    Real* out = slice(x, r - 1);
                    const Real* pf = PFPsi.row(r - 1, 0) + x;
                    for (int g = g0; g < g1; ++g)
                        out[g] = (post[g] * pf[std::size_t(g) * kNX]) / pr;
                }
        }
        // Step 3: each entropy summed over its contiguous slice.
        Real ent[kNX][kNResp] = {};
        for (int x = x0; x < x1; ++x)
            for (int r = 0; r < kNResp; ++r) {
                const Real* v = slice(x, r - 1);
                Real e = 0.0L;
                // A zero term is skipped: subtracting +0 never changes e.
                for (int g = 0; g < kGrid; ++g)
                    if (v[g] > 0)
                        e = e - LnForEntropy(v[g]) * v[g];
                ent[x][r] = e;
            }
        for (int x = x0; x < x1; ++x)
            for (int r = 0; r < kNResp; ++r)
                entropy_[x][r] = ent[x][r];
        return std::fetestexcept(kTrappedFlags);
    };

    int flags = 0;
    if (UseHelperThread) {
        constexpr int kSplit = 16;
        int otherFlags = 0;
        std::thread helper([&] { otherFlags = work(kSplit, kNX); });
        flags = work(0, kSplit);  // cannot throw: plain arithmetic only
        helper.join();
        flags |= otherFlags;
    } else {
        flags = work(0, kNX);
    }
    throwIfFpFlags(flags, "TPsi::SelectNextX");

    computeExpectedAndChoose();
    check.done();
}

void TPsi::SelectNextXReference()
{
    FpCheck check("TPsi::SelectNextXReference");
    for (int r = -1; r <= 1; ++r)
        for (int x = 0; x < kNX; ++x) {
            Real sum = 0.0L;
            for (int i = 0; i < kNMean; ++i)
                for (int j = 0; j < kNSigma; ++j)
                    for (int k = 0; k < kNCrtrn; ++k)
                        sum = sum + PFPsi(r, i, j, k, x) * Posterior[i][j][k];
            presp_[r + 1][x] = sum;
        }
    for (int i = 0; i < kNMean; ++i)
        for (int j = 0; j < kNSigma; ++j)
            for (int k = 0; k < kNCrtrn; ++k)
                for (int x = 0; x < kNX; ++x)
                    for (int r = -1; r <= 1; ++r)
                        slice(x, r)[gridIndex(i, j, k)] =
                            (Posterior[i][j][k] * PFPsi(r, i, j, k, x)) / presp_[r + 1][x];
    for (int x = 0; x < kNX; ++x)
        for (int r = -1; r <= 1; ++r) {
            Real sum = 0.0L;
            const Real* s = slice(x, r);
            for (int i = 0; i < kNMean; ++i)
                for (int j = 0; j < kNSigma; ++j)
                    for (int k = 0; k < kNCrtrn; ++k)
                        sum = sum - XLnX(s[gridIndex(i, j, k)]);
            entropy_[x][r + 1] = sum;
        }
    computeExpectedAndChoose();
    check.done();
}

void TPsi::UpdatePosterior()
{
    // Everything is checked before anything changes, so a failed update
    // leaves the engine exactly as it was.
    checkIndex("NTrial + 1", NTrial + 1, 1, kTrialsPerSeries);
    checkIndex("ix", ix, 0, kNX - 1);
    checkIndex("ir", ir, -1, 1);
    ++NTrial;
    Trials[std::size_t(NTrial)] = TTrialRec{ix, ir};
    std::memcpy(flat(Posterior), PPostSlice(ix, ir), sizeof(Real) * kGrid);
}

} // namespace psi
