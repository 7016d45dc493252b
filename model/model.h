#pragma once
// Response model.
//
// Parameter grids (Mean i, Sigma j, Criterion k) and the stimulus grid ix map
// indices to pixels; NormInt/NormCDF give the standard normal distribution in
// 80-bit extended precision; PreparePFPsi fills the global table PFPsi with
// the probability of each answer ir (-1, 0, +1) for every grid point and
// stimulus.  Everything downstream (engines, final estimates, simulations)
// only reads PFPsi after it has been filled once.
#include <cstddef>
#include <functional>
#include <limits>
#include <string>

namespace psi {

using Real = long double;
static_assert(std::numeric_limits<Real>::digits == 64, "Real must be the x87 80-bit format");

inline constexpr int kNMean = 31;   // i = 0..30
inline constexpr int kNSigma = 51;  // j = 0..50
inline constexpr int kNCrtrn = 21;  // k = 0..20
inline constexpr int kNX = 31;      // ix = 0..30
inline constexpr int kNResp = 3;    // ir = -1..+1
inline constexpr int kGrid = kNMean * kNSigma * kNCrtrn;  // 33201

// Flat index of grid point (i, j, k), k fastest.
constexpr int gridIndex(int i, int j, int k) { return (i * kNSigma + j) * kNCrtrn + k; }

// v brought to the nearest integer, a half going to the even neighbour: the
// one rounding of lengths and pixel positions (window layout, stimulus
// lengths, plots, font sizes).  Explicit, so it does not depend on the
// floating-point rounding mode.
int NearestEven(Real v);

Real MeanValue(int i);
Real SigmaValue(int j);
Real CrtrnValue(int k);
Real XValue(int ix);

// Area under the standard normal density between 0 and |x|.
Real NormInt(Real x);
// Standard normal distribution function.
Real NormCDF(Real x);

// The response table, indexed [ir][i][j][k][ix] with ix fastest.  One static
// block for the whole run; zeros until PreparePFPsi has filled it.
class ResponseTable {
public:
    static constexpr std::size_t kSize = std::size_t(kNResp) * kGrid * kNX;

    Real operator()(int ir, int i, int j, int k, int ix) const
    {
        return data_[offset(ir, gridIndex(i, j, k), ix)];
    }
    // The 31 stimuli of answer ir at flat grid point g.
    const Real* row(int ir, int g) const { return data_ + offset(ir, g, 0); }
    Real* row(int ir, int g) { return data_ + offset(ir, g, 0); }
    const Real* data() const { return data_; }

    static constexpr std::size_t offset(int ir, int g, int ix)
    {
        return (std::size_t(ir + 1) * kGrid + std::size_t(g)) * kNX + std::size_t(ix);
    }

private:
    Real data_[kSize];
};

extern ResponseTable PFPsi;

// Receives the progress lines of PreparePFPsi ("ir = -1   i = 0" ...).
using LineSink = std::function<void(const std::string&)>;

// Fills PFPsi; hands one line to `progress` before each of the 93 (ir, i)
// blocks.  Throws FloatingPointError on an invalid operation/overflow.
void PreparePFPsi(const LineSink& progress = {});

// The filled table: fills PFPsi first if no fill has finished yet in this
// process (one fill at a time; later calls only read).  Every engine calls it
// when it is made and the final estimates before they start, so none reads
// the table empty; PreparePFPsi is only for showing the fill's progress.
const ResponseTable& FilledPFPsi();
// The same, for callers that only need the table filled.
void EnsurePFPsi();

// The three answer probabilities of the model for a comparison of x pixels
// and an observer (m, s, c), in the same operation order as the table.
struct AnswerProbs {
    Real less;   // ir = -1
    Real equal;  // ir = 0
    Real more;   // ir = +1
};
AnswerProbs ModelProbs(Real x, Real m, Real s, Real c);

// An answer's probability p for an observer who lapses on a share `lapse`
// of the trials and then gives each answer with probability 1/3; without
// lapses p itself.
inline Real WithLapse(Real p, Real lapse)
{
    return lapse == 0 ? p : (1.0L - lapse) * p + lapse / 3.0L;
}

} // namespace psi
