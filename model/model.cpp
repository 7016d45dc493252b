#include "model/model.h"

#include "model/design.h"

#include "model/fpcheck.h"

#include <cmath>
#include <atomic>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>
#include <stdexcept>

namespace psi {

ResponseTable PFPsi;

int NearestEven(Real v)
{
    const Real down = std::floor(v);
    const Real frac = v - down;
    Real r = down;
    if (frac > 0.5L || (frac == 0.5L && std::fmod(down, 2.0L) != 0.0L))
        r = down + 1.0L;
    return static_cast<int>(r);
}

Real MeanValue(int i) { return static_cast<Real>(2 * i) + 170.0L; }
Real SigmaValue(int j) { return static_cast<Real>(j) * 0.5L + 0.5L; }
Real CrtrnValue(int k) { return static_cast<Real>(k) * 1.0L + 1.0L; }
Real XValue(int ix) { return MeanValue(ix); }

namespace {

// sqrt(2*pi) from the extended constant nearest to 2*pi.
const Real kSqrt2Pi = sqrtl(6.283185307179586477L);

// The model's three answer probabilities from the distribution function at
// the upper argument (d + c)/s and the lower argument (d - c)/s.
inline Real lessFrom(Real cdfUpper)
{
    const Real r = 1.0L - cdfUpper;
    return r < 0 ? 0.0L : r;
}
inline Real equalFrom(Real cdfUpper, Real cdfLower)
{
    const Real r = cdfUpper - cdfLower;
    return r < 0 ? 0.0L : r;
}

Real normIntUnchecked(Real x)
{
    if (std::isnan(x))
        throw FloatingPointError("Floating-point error in NormInt: invalid operation (the argument is not a number)");
    const Real y = fabsl(x);
    if (y > 6.8L) {
        // Tail: 1/2 minus density/y times a continued-fraction correction.
        const Real t = y * y;
        const Real u = 1.0L / ((0.22L * t) + 0.704L);
        const Real v = (t + 3.0L) - u;
        const Real w = 1.0L - (1.0L / v);
        const Real g = expl(t * -0.5L) * w;
        const Real r = kSqrt2Pi * y;
        return 0.5L - (g / r);
    }
    if (y == 0)
        return 0.0L;
    // Series; it runs until one more term leaves the extended sum unchanged.
    // Each statement is one rounding step in the model's fixed order.
    const Real q = (y * y) * 0.25L;
    Real a = 1.0L, b = q, sum = 1.0L, prev = 0.0L;
    int n = 2;
    for (;;) {
        a = ((b - a) * q) / static_cast<Real>(n);
        ++n;
        sum = (a / static_cast<Real>(n)) + sum;
        if (sum == prev)
            break;
        b = ((a - b) * q) / static_cast<Real>(n);
        ++n;
        prev = sum;
    }
    return ((expl(q * -0.5L) * y) * sum) / kSqrt2Pi;
}

Real normCdfUnchecked(Real x)
{
    if (x < 0) {
        const Real r = 0.5L - normIntUnchecked(fabsl(x));
        return r < 0 ? 0.0L : r;
    }
    if (x == 0)
        return 0.5L;
    const Real r = normIntUnchecked(x) + 0.5L;
    return r > 1 ? 1.0L : r;
}

std::atomic<bool> g_filled{false};
std::mutex g_fill;  // one fill at a time

void fillPFPsi(const LineSink& progress)
{
    FpCheck check("PreparePFPsi");
    // On the grid d = x - m and c are integers, so every argument (d +- c)/s
    // is n/s with n in -81..81: the distribution function is needed at only
    // 163 x 51 points.  Each is computed once, with the same operations as the
    // model (the integer n is exactly the extended d + c), so every entry has
    // the same bits as a direct evaluation.
    constexpr int kMaxN = 81;
    constexpr int kNArgs = 2 * kMaxN + 1;
    std::vector<Real> cdf(std::size_t(kNSigma) * kNArgs);
    for (int j = 0; j < kNSigma; ++j) {
        const Real s = SigmaValue(j);
        for (int n = -kMaxN; n <= kMaxN; ++n)
            cdf[std::size_t(j * kNArgs + n + kMaxN)] = normCdfUnchecked(static_cast<Real>(n) / s);
    }

    for (int ir = -1; ir <= 1; ++ir) {
        for (int i = 0; i < kNMean; ++i) {
            if (progress)
                progress("ir = " + std::to_string(ir) + "   i = " + std::to_string(i));
            for (int j = 0; j < kNSigma; ++j) {
                const Real* cj = cdf.data() + j * kNArgs + kMaxN;
                for (int k = 0; k < kNCrtrn; ++k) {
                    Real* out = PFPsi.row(ir, gridIndex(i, j, k));
                    const int c = k + 1;
                    for (int ix = 0; ix < kNX; ++ix) {
                        const int d = 2 * ix - 2 * i;
                        switch (ir) {
                        case -1: out[ix] = lessFrom(cj[d + c]); break;
                        case 0: out[ix] = equalFrom(cj[d + c], cj[d - c]); break;
                        case 1: out[ix] = cj[d - c]; break;
                        default: throw std::runtime_error("Invalid case value in preparing PFPsi");
                        }
                    }
                }
            }
        }
    }
    check.done();
    g_filled.store(true, std::memory_order_release);
}

// The table of a design other than the default, entry by entry in the
// operations of ModelProbs.
std::unique_ptr<Real[]> fillTable(const Design& d)
{
    FpCheck check("the response table");
    const int grid = d.grid();
    const std::size_t size = std::size_t(kNResp) * std::size_t(grid) * std::size_t(d.x.n);
    auto data = std::make_unique_for_overwrite<Real[]>(size);
    auto at = [&](int ir, int g) { return data.get() + (std::size_t(ir + 1) * std::size_t(grid) + std::size_t(g)) * std::size_t(d.x.n); };
    for (int i = 0; i < d.mean.n; ++i) {
        const Real m = d.mean.value(i);
        for (int j = 0; j < d.sigma.n; ++j) {
            const Real s = d.sigma.value(j);
            for (int k = 0; k < d.crtrn.n; ++k) {
                const Real c = d.crtrn.value(k);
                const int g = d.gridIndex(i, j, k);
                Real* less = at(-1, g);
                Real* equal = at(0, g);
                Real* more = at(1, g);
                for (int ix = 0; ix < d.x.n; ++ix) {
                    const Real diff = d.x.value(ix) - m;
                    const Real upper = normCdfUnchecked((diff + c) / s);
                    const Real lower = normCdfUnchecked((diff - c) / s);
                    less[ix] = lessFrom(upper);
                    equal[ix] = equalFrom(upper, lower);
                    more[ix] = lower;
                }
            }
        }
    }
    check.done();
    return data;
}

} // namespace

const Design& DefaultDesign()
{
    static const Design d;
    return d;
}

ModelTable::ModelTable(const Design& design, const Real* data, std::unique_ptr<Real[]> owned)
    : design_(design), grid_(design.grid()), data_(data), owned_(std::move(owned))
{
}

const ModelTable& FilledTable(const Design& design)
{
    if (design.isDefaultModel()) {
        static const ModelTable table(DefaultDesign(), FilledPFPsi().data(), nullptr);
        return table;
    }
    // One table per grid and stimulus set, kept for the process: a study
    // runs many engines on one design.
    using Key = std::tuple<int, Real, Real, int, Real, Real, int, Real, Real, int, Real, Real>;
    static std::mutex mutex;
    static std::map<Key, std::unique_ptr<ModelTable>> tables;
    const Key key{design.mean.n, design.mean.first, design.mean.step, design.sigma.n, design.sigma.first,
                  design.sigma.step, design.crtrn.n, design.crtrn.first, design.crtrn.step, design.x.n,
                  design.x.first, design.x.step};
    const std::lock_guard lock(mutex);
    auto& table = tables[key];
    if (!table) {
        Design model = design;
        model.trialsPerSeries = DefaultDesign().trialsPerSeries;  // the table's design: its grid and stimuli
        auto data = fillTable(model);
        const Real* p = data.get();
        table = std::make_unique<ModelTable>(model, p, std::move(data));
    }
    return *table;
}

Real NormInt(Real x)
{
    FpCheck check("NormInt");
    const Real r = normIntUnchecked(x);
    check.done();
    return r;
}

Real NormCDF(Real x)
{
    FpCheck check("NormCDF");
    const Real r = normCdfUnchecked(x);
    check.done();
    return r;
}

AnswerProbs ModelProbs(Real x, Real m, Real s, Real c)
{
    FpCheck check("ModelProbs");
    const Real d = x - m;
    const Real upper = normCdfUnchecked((d + c) / s);
    const Real lower = normCdfUnchecked((d - c) / s);
    const AnswerProbs p{lessFrom(upper), equalFrom(upper, lower), lower};
    check.done();
    return p;
}

void PreparePFPsi(const LineSink& progress)
{
    const std::lock_guard lock(g_fill);
    fillPFPsi(progress);
}

const ResponseTable& FilledPFPsi()
{
    if (!g_filled.load(std::memory_order_acquire)) {
        const std::lock_guard lock(g_fill);
        if (!g_filled.load(std::memory_order_relaxed))
            fillPFPsi({});
    }
    return PFPsi;
}

void EnsurePFPsi()
{
    FilledPFPsi();
}

} // namespace psi
