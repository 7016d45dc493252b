#include "engine/general.h"

#include "engine/kernels.h"
#include "model/fpcheck.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace psi {

namespace {

constexpr double kFlushBelow = 1e-300;  // posterior mass below this adds nothing to a choice

// Denormal inputs and results read as zero while a choice is computed:
// without, a posterior with very small cells costs a hundred times as much,
// for no difference the tie rule could see.
class FlushDenormals {
public:
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
    ~FlushDenormals() { _mm_setcsr(saved_); }
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

private:
    unsigned saved_;
};

// WithLapse's two constants for lapse layer l in double precision:
// (1 - lambda) * entry + lambda / 3.  Without a lapse grid the table holds
// any fixed lapse already: 1 and 0.
struct LapseWeights {
    double keep = 1.0, third = 0.0;
    LapseWeights(const Design& d, int l)
    {
        if (d.lapseGrid()) {
            keep = static_cast<double>(1.0L - d.lapses.value(l));
            third = static_cast<double>(d.lapses.value(l) / 3.0L);
        }
    }
};

} // namespace

// The table in double precision, each (answer, Mean, stimulus) column of
// one Mean's grid points contiguous: the compact layout as it is, the whole
// layout regrouped [ir][ix][g].  One per table, kept for the process.
struct GeneralColumns {
    const ModelTable* table = nullptr;
    std::vector<double> data;
    const double* column(int r, int i, int x) const
    {
        const Design& d = table->design();
        const std::size_t block = std::size_t(d.sigma.n) * std::size_t(d.crtrn.n);
        if (table->compact()) {
            const TLattice& l = table->lattice();
            return data.data() + (std::size_t(r + 1) * std::size_t(l.nD) + std::size_t(l.m(i, x) - l.mMin)) * block;
        }
        return data.data() + ((std::size_t(r + 1) * std::size_t(d.x.n) + std::size_t(x)) * std::size_t(d.mean.n)
                              + std::size_t(i)) * block;
    }

    static const GeneralColumns& of(const ModelTable& t)
    {
        static std::mutex mutex;
        static std::map<const ModelTable*, std::unique_ptr<GeneralColumns>> all;
        const std::lock_guard lock(mutex);
        auto& c = all[&t];
        if (!c) {
            c = std::make_unique<GeneralColumns>();
            c->table = &t;
            const Design& d = t.design();
            const int block = d.sigma.n * d.crtrn.n;
            if (t.compact()) {
                const std::size_t n = std::size_t(3) * std::size_t(t.lattice().nD) * std::size_t(block);
                c->data.resize(n);
                for (std::size_t e = 0; e < n; ++e)
                    c->data[e] = static_cast<double>(t.data()[e]);
            } else {
                c->data.resize(std::size_t(3) * std::size_t(d.x.n) * std::size_t(d.grid()));
                for (int r = -1; r <= 1; ++r)
                    for (int x = 0; x < d.x.n; ++x)
                        for (int i = 0; i < d.mean.n; ++i) {
                            double* out = const_cast<double*>(c->column(r, i, x));
                            const Real* in = t.column(r, i, x);
                            for (int n = 0; n < block; ++n)
                                out[n] = static_cast<double>(in[std::size_t(n) * t.stride()]);
                        }
            }
        }
        return *c;
    }
};

namespace {

using Lanes = double __attribute__((vector_size(32)));    // four doubles
using Bits = long long __attribute__((vector_size(32)));  // their bits; a comparison's lanes (-1 or 0)

// less[bin] += fl . a and more[bin] += fm . a over the Criterion values of
// every (layer, Mean, Sigma) row, when the Criterion is not of interest
// (so a row adds to one bin).  Each dot product in four partial sums (the
// k with k mod 4 = u in lane u, the last C mod 4 in lane 0), added
// (u0 + u1) + (u2 + u3).  The same operations lane by lane in both builds
// (below), so the AVX2 one gives the bits of the plain one, faster.
__attribute__((always_inline)) inline void rowSums(const GeneralColumns& columns, const double* aAll, const Design& d, int layers, unsigned interest, int x0,
             int count, double* bins, std::size_t perStimulus, std::size_t nBins)
{
    const int C = d.crtrn.n, grid = d.grid();
    const bool byMean = interest & Design::kMean, bySigma = interest & Design::kSigma;
    const int binsM = byMean ? d.mean.n : 1, binsS = bySigma ? d.sigma.n : 1;
    // Each Mean's rows for all the stimuli in turn, while they are in the cache.
    for (int layer = 0; layer < layers; ++layer)
        for (int i = 0; i < d.mean.n; ++i)
            for (int x = x0; x < x0 + count; ++x) {
                const double* fl = columns.column(-1, i, x);
                const double* fm = columns.column(1, i, x);
                double* less = bins + std::size_t(x - x0) * perStimulus;
                double* more = less + nBins;
                for (int j = 0; j < d.sigma.n; ++j) {
                    const std::size_t at = std::size_t(j) * std::size_t(C);
                    const double* a = aAll + std::size_t(layer) * std::size_t(grid)
                                      + std::size_t(i) * std::size_t(d.sigma.n) * std::size_t(C) + at;
                    const std::size_t bin = std::size_t((layer * binsM + (byMean ? i : 0)) * binsS + (bySigma ? j : 0));
                    Lanes l = {0, 0, 0, 0}, m = l;
                    int k = 0;
                    for (; k + 4 <= C; k += 4) {
                        Lanes ak, lk, mk;
                        std::memcpy(&ak, a + k, sizeof ak);
                        std::memcpy(&lk, fl + at + std::size_t(k), sizeof lk);
                        std::memcpy(&mk, fm + at + std::size_t(k), sizeof mk);
                        l += lk * ak;
                        m += mk * ak;
                    }
                    double l0 = l[0], m0 = m[0];
                    for (; k < C; ++k) {
                        l0 += fl[at + std::size_t(k)] * a[k];
                        m0 += fm[at + std::size_t(k)] * a[k];
                    }
                    less[bin] += (l0 + l[1]) + (l[2] + l[3]);
                    more[bin] += (m0 + m[1]) + (m[2] + m[3]);
                }
            }
}

__attribute__((target("avx2")))
void rowSumsAvx2(const GeneralColumns& columns, const double* aAll, const Design& d, int layers, unsigned interest,
                 int x0, int count, double* bins, std::size_t perStimulus, std::size_t nBins)
{
    rowSums(columns, aAll, d, layers, interest, x0, count, bins, perStimulus, nBins);
}

void rowSumsPlain(const GeneralColumns& columns, const double* aAll, const Design& d, int layers, unsigned interest,
                  int x0, int count, double* bins, std::size_t perStimulus, std::size_t nBins)
{
    rowSums(columns, aAll, d, layers, interest, x0, count, bins, perStimulus, nBins);
}

// The build of KernelVariantInUse (kernels.h): AVX2 for the AVX-512 one too.
void RowSums(const GeneralColumns& columns, const double* aAll, const Design& d, int layers, unsigned interest, int x0,
             int count, double* bins, std::size_t perStimulus, std::size_t nBins)
{
    if (KernelVariantInUse() == KernelVariant::X86_64)
        rowSumsPlain(columns, aAll, d, layers, interest, x0, count, bins, perStimulus, nBins);
    else
        rowSumsAvx2(columns, aAll, d, layers, interest, x0, count, bins, perStimulus, nBins);
}

// ln m from the series of atanh: m = 2^e f with f in [sqrt(1/2), sqrt(2)),
// ln f = 2 atanh(s) = 2 (s + s^3/3 + ... + s^19/19) with s = (f - 1) / (f + 1),
// |s| < 0.1716 (the next term is below 1e-17), and ln 2 in two parts, the
// first with zeros enough for e times it to be exact.  Four values at a
// time, the same operations lane by lane in both builds (below).
__attribute__((always_inline)) inline void xLnXInPlace(double* v, std::size_t n)
{
    constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
    constexpr double kSqrt2 = 1.41421356237309504880;
    constexpr double kExponentShift = 4503599627370496.0 + 1023.0;  // 2^52 and the exponent's bias
    auto four = [&](double* at) __attribute__((always_inline)) {
        Lanes m;
        Bits b;
        std::memcpy(&m, at, sizeof m);
        std::memcpy(&b, at, sizeof b);
        Bits expo = (b >> 52) & 0x7ff;
        Bits mantissa = (b & 0x000fffffffffffffLL) | 0x3ff0000000000000LL;  // f in [1, 2)
        Lanes f;
        std::memcpy(&f, &mantissa, sizeof f);
        const Bits big = f > kSqrt2;  // halved, one more in the exponent
        mantissa += big & -0x0010000000000000LL;
        std::memcpy(&f, &mantissa, sizeof f);
        expo -= big;
        const Bits shifted = expo | 0x4330000000000000LL;  // 2^52 + expo, exactly
        Lanes e;
        std::memcpy(&e, &shifted, sizeof e);
        e -= kExponentShift;
        const Lanes s = (f - 1.0) / (f + 1.0), s2 = s * s;
        Lanes p = s2 * (1.0 / 19) + 1.0 / 17;
        p = p * s2 + 1.0 / 15;
        p = p * s2 + 1.0 / 13;
        p = p * s2 + 1.0 / 11;
        p = p * s2 + 1.0 / 9;
        p = p * s2 + 1.0 / 7;
        p = p * s2 + 1.0 / 5;
        p = p * s2 + 1.0 / 3;
        p = p * s2 + 1.0;
        const Lanes product = m * (e * kLn2Hi + (e * kLn2Lo + 2.0 * s * p));
        Bits out;
        std::memcpy(&out, &product, sizeof out);
        out &= m >= 2.2250738585072014e-308;  // the smallest normal double; below it 0
        std::memcpy(at, &out, sizeof out);
    };
    std::size_t c = 0;
    for (; c + 4 <= n; c += 4)
        four(v + c);
    if (c < n) {
        double rest[4] = {0, 0, 0, 0};
        std::copy(v + c, v + n, rest);
        four(rest);
        std::copy(rest, rest + (n - c), v + c);
    }
}

__attribute__((target("avx2"))) void xLnXInPlaceAvx2(double* v, std::size_t n) { xLnXInPlace(v, n); }

void xLnXInPlacePlain(double* v, std::size_t n) { xLnXInPlace(v, n); }

} // namespace

// The build of KernelVariantInUse (kernels.h): AVX2 for the AVX-512 one too.
void XLnXInPlace(double* v, std::size_t n)
{
    if (KernelVariantInUse() == KernelVariant::X86_64)
        xLnXInPlacePlain(v, n);
    else
        xLnXInPlaceAvx2(v, n);
}

unsigned ChoiceInterest(const Design& d)
{
    constexpr unsigned all = Design::kMean | Design::kSigma | Design::kCrtrn | Design::kLapse;
    const unsigned i = d.chooseBy == Design::ChooseBy::Marginal ? d.interest : all;
    return d.lapseGrid() ? i : i & ~unsigned(Design::kLapse);
}

int TiedMinimumIndex(const double* values, int count)
{
    int best = 0;
    for (int c = 1; c < count; ++c)
        if (values[c] < values[best])
            best = c;
    for (int c = 0; c < count; ++c)
        if (values[c] <= values[best] + kChoiceTie)
            return c;
    return best;
}

GeneralChoice::GeneralChoice(const Design& d, const ModelTable& table)
    : d_(d), columns_(GeneralColumns::of(table)), interest_(ChoiceInterest(d)),
      layers_(interest_ & Design::kLapse ? d.lapses.n : 1)
{
    auto size = [&](unsigned bit, int n) { return interest_ & bit ? n : 1; };
    nBins_ = layers_ * size(Design::kMean, d.mean.n) * size(Design::kSigma, d.sigma.n) * size(Design::kCrtrn, d.crtrn.n);
    byCrtrn_ = interest_ & Design::kCrtrn;
    a_.resize(std::size_t(layers_) * std::size_t(d.grid()));
    b_.resize(a_.size());
    binB_.resize(std::size_t(nBins_));
    binTotal_.resize(std::size_t(nBins_));
}

GeneralChoice::~GeneralChoice() = default;

void GeneralChoice::begin(const double* q)
{
    const int grid = d_.grid();
    const int L = d_.lapseCells();
    // (1 - lambda) * entry + lambda / 3, times q: entry * a + b, summed over
    // the lapse values unless they are kept apart.
    std::fill(a_.begin(), a_.end(), 0.0);
    std::fill(b_.begin(), b_.end(), 0.0);
    for (int l = 0; l < L; ++l) {
        const double* ql = q + std::size_t(l) * std::size_t(grid);
        double* a = a_.data() + std::size_t(layers_ > 1 ? l : 0) * std::size_t(grid);
        double* b = b_.data() + std::size_t(layers_ > 1 ? l : 0) * std::size_t(grid);
        const LapseWeights w(d_, l);
        for (int g = 0; g < grid; ++g) {
            const double v = ql[g] < kFlushBelow ? 0.0 : ql[g];
            a[g] += w.keep * v;
            b[g] += w.third * v;
        }
    }
    // What does not depend on the stimulus: each bin's sum of b, and of
    // a + 3 b (the three answers' entries add up to 1).
    std::fill(binB_.begin(), binB_.end(), 0.0);
    std::fill(binTotal_.begin(), binTotal_.end(), 0.0);
    forEachRow([&](int layer, int, int, std::size_t g0, std::size_t bin) {
        const double* a = a_.data() + std::size_t(layer) * std::size_t(grid) + g0;
        const double* b = b_.data() + std::size_t(layer) * std::size_t(grid) + g0;
        if (byCrtrn_) {
            for (int k = 0; k < d_.crtrn.n; ++k) {
                binB_[bin + std::size_t(k)] += b[k];
                binTotal_[bin + std::size_t(k)] += a[k] + 3.0 * b[k];
            }
            return;
        }
        // A row adds to one bin: four partial sums, as in the stimuli's.
        double sb[4] = {0, 0, 0, 0}, st[4] = {0, 0, 0, 0};
        int k = 0;
        for (; k + 4 <= d_.crtrn.n; k += 4)
            for (int u = 0; u < 4; ++u) {
                sb[u] += b[k + u];
                st[u] += a[k + u] + 3.0 * b[k + u];
            }
        for (; k < d_.crtrn.n; ++k) {
            sb[0] += b[k];
            st[0] += a[k] + 3.0 * b[k];
        }
        binB_[bin] += (sb[0] + sb[1]) + (sb[2] + sb[3]);
        binTotal_[bin] += (st[0] + st[1]) + (st[2] + st[3]);
    });
}

void GeneralChoice::evaluate(int x0, int count, double* bins, GeneralValues* values) const
{
    const FlushDenormals flush;
    const int C = d_.crtrn.n, grid = d_.grid();
    const std::size_t per = std::size_t(stride());
    std::fill(bins, bins + std::size_t(count) * per, 0.0);
    if (byCrtrn_) {
        for (int x = x0; x < x0 + count; ++x) {
            double* less = bins + std::size_t(x - x0) * per;  // answer -1: the sums of entry * a
            double* more = less + nBins_;                       // answer +1
            forEachRow([&](int layer, int i, int j, std::size_t g0, std::size_t bin) {
                const double* A = a_.data() + std::size_t(layer) * std::size_t(grid) + g0;
                const double* fl = columns_.column(-1, i, x) + std::size_t(j) * std::size_t(C);
                const double* fm = columns_.column(1, i, x) + std::size_t(j) * std::size_t(C);
                for (int k = 0; k < C; ++k) {
                    less[bin + std::size_t(k)] += fl[k] * A[k];
                    more[bin + std::size_t(k)] += fm[k] * A[k];
                }
            });
        }
    } else {
        RowSums(columns_, a_.data(), d_, layers_, interest_, x0, count, bins, per, std::size_t(nBins_));
    }
    for (int x = 0; x < count; ++x)
        values[x] = entropies(bins + std::size_t(x) * per);
}

GeneralValues GeneralChoice::entropies(double* bins) const
{
    double* less = bins;
    double* more = bins + nBins_;
    // Each bin's three answers: -1 and +1 from the sums, 0 the rest of the
    // bin's total (never below 0); then m ln m of each in a loop of its own
    // (four at a time), and the sums in bin order.
    double* equal = bins + 2 * std::size_t(nBins_);
    double z[3] = {0, 0, 0}, terms[3] = {0, 0, 0};
    for (int c = 0; c < nBins_; ++c) {
        less[c] += binB_[std::size_t(c)];
        more[c] += binB_[std::size_t(c)];
        equal[c] = std::max(0.0, binTotal_[std::size_t(c)] - less[c] - more[c]);
        z[0] += less[c];
        z[1] += equal[c];
        z[2] += more[c];
    }
    XLnXInPlace(bins, 3 * std::size_t(nBins_));
    for (int c = 0; c < nBins_; ++c) {
        terms[0] += less[c];
        terms[1] += equal[c];
        terms[2] += more[c];
    }
    GeneralValues v;
    const double sum = (z[0] + z[1]) + z[2];
    for (int r = 0; r < 3; ++r) {
        v.entropy[std::size_t(r)] = z[r] > 0 ? std::log(z[r]) - terms[r] / z[r] : 0.0;
        v.presp[std::size_t(r)] = z[r] / sum;
    }
    v.expected = ((v.entropy[2] * v.presp[2]) + (v.entropy[1] * v.presp[1])) + (v.entropy[0] * v.presp[0]);
    return v;
}

GeneralPosterior::GeneralPosterior(const Design& d, const ModelTable& table)
    : d_(d), columns_(GeneralColumns::of(table)), q_(std::size_t(d.cells())), basis_(q_.size()), next_(q_.size())
{
}

GeneralPosterior::~GeneralPosterior() = default;

void GeneralPosterior::assign(const Real* q)
{
    if (shared_) {
        basis_ = q_;
        shared_ = false;
    }
    for (std::size_t c = 0; c < q_.size(); ++c)
        q_[c] = static_cast<double>(q[c]);
}

void GeneralPosterior::widen(Real* out) const
{
    for (std::size_t c = 0; c < q_.size(); ++c)
        out[c] = q_[c];
}

void GeneralPosterior::update(int x, int r)
{
    GeneralConditional(d_, columns_, q_.data(), x, r, next_.data());
    if (shared_) {
        basis_.swap(q_);
        shared_ = false;
    }
    q_.swap(next_);
}

void GeneralPosterior::conditional(int x, int r, Real* out) const
{
    thread_local std::vector<double> slice;
    slice.resize(basis_.size());
    GeneralConditional(d_, columns_, basis(), x, r, slice.data());
    for (std::size_t c = 0; c < slice.size(); ++c)
        out[c] = slice[c];
}

void GeneralConditional(const Design& d, const GeneralColumns& columns, const double* q, int x, int r, double* out)
{
    FpCheck check("TPsi::UpdatePosterior");
    const FlushDenormals flush;
    const int block = d.sigma.n * d.crtrn.n, grid = d.grid();
    for (int l = 0; l < d.lapseCells(); ++l) {
        const LapseWeights w(d, l);
        for (int i = 0; i < d.mean.n; ++i) {
            const double* f = columns.column(r, i, x);
            double* o = out + std::size_t(l) * std::size_t(grid) + std::size_t(i) * std::size_t(block);
            const double* in = q + (o - out);
            for (int n = 0; n < block; ++n)
                o[n] = in[n] * (w.keep * f[n] + w.third);
        }
    }
    const std::size_t cells = std::size_t(d.cells());
    double p[4] = {0, 0, 0, 0};
    std::size_t c = 0;
    for (; c + 4 <= cells; c += 4)
        for (std::size_t u = 0; u < 4; ++u)
            p[u] += out[c + u];
    for (; c < cells; ++c)
        p[0] += out[c];
    const double inverse = 1.0 / ((p[0] + p[1]) + (p[2] + p[3]));
    for (c = 0; c < cells; ++c)
        out[c] = out[c] * inverse;
    check.done();
}

} // namespace psi
