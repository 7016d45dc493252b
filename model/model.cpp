#include "model/model.h"

#include "model/design.h"

#include "model/fpcheck.h"

#include <sys/mman.h>

#include <cmath>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <limits>
#include <optional>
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

// The table is 49 MB that the fill touches for the first time: in 4 KiB
// pages that is some 12,000 page faults, half the time of a short run.  Asks
// for 2 MiB pages where the kernel gives them on request (a hint: without
// them the fill is only slower).
void preferLargePages(void* begin, std::size_t bytes)
{
    constexpr std::uintptr_t kLarge = std::uintptr_t(2) << 20;
    const std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(begin) + kLarge - 1) & ~(kLarge - 1);
    const std::uintptr_t e = (reinterpret_cast<std::uintptr_t>(begin) + bytes) & ~(kLarge - 1);
    if (e > b)
        madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

void fillPFPsi(const LineSink& progress)
{
    FpCheck check("PreparePFPsi");
    preferLargePages(&PFPsi, sizeof PFPsi);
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


// The three entries of one grid point and difference, in the operations of
// ModelProbs, then with the lapse.
inline void fillEntry(Real diff, Real s, Real c, Real lapse, Real* less, Real* equal, Real* more)
{
    const Real upper = normCdfUnchecked((diff + c) / s);
    const Real lower = normCdfUnchecked((diff - c) / s);
    *less = WithLapse(lessFrom(upper), lapse);
    *equal = WithLapse(equalFrom(upper, lower), lapse);
    *more = WithLapse(lower, lapse);
}

// The table of a design off any lattice, entry by entry in the operations
// of ModelProbs, in the whole layout.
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
                for (int ix = 0; ix < d.x.n; ++ix)
                    fillEntry(d.x.value(ix) - m, s, c, d.lapse, at(-1, g) + ix, at(0, g) + ix, at(1, g) + ix);
            }
        }
    }
    check.done();
    return data;
}

// The lattice of `d` with the difference of each m (NaN where no pair has
// that m), or nullopt when the steps are not small multiples of one unit or
// some pairs with the same m differ in their last bits.  Then every entry
// of a compact table is computed from the very difference the whole table
// would use: the same bits.
struct LatticeDiffs {
    TLattice lattice;
    std::vector<Real> diff;  // [m - mMin]
};

std::optional<LatticeDiffs> findLattice(const Design& d)
{
    constexpr int kMaxUnits = 64;       // a: Mean steps finer than the unit's 64th are off the lattice
    constexpr long kMaxDifferences = 1 << 16;
    for (int a = 1; a <= kMaxUnits; ++a) {
        const Real unit = d.mean.step / static_cast<Real>(a);
        const Real bReal = nearbyintl(d.x.step / unit);
        const Real oReal = nearbyintl((d.x.first - d.mean.first) / unit);
        if (!(bReal >= 1 && bReal * unit == d.x.step && fabsl(oReal) < kMaxDifferences
              && oReal * unit == d.x.first - d.mean.first))
            continue;
        TLattice l;
        l.a = a;
        l.b = static_cast<int>(bReal);
        l.o = static_cast<int>(oReal);
        const long lo = long(l.o) - long(a) * (d.mean.n - 1);
        const long hi = long(l.b) * (d.x.n - 1) + l.o;
        // Compact only where it is smaller than the whole table.
        if (hi - lo + 1 > kMaxDifferences || hi - lo + 1 > long(d.mean.n) * d.x.n)
            continue;
        l.mMin = static_cast<int>(lo);
        l.nD = static_cast<int>(hi - lo + 1);
        LatticeDiffs found{l, std::vector<Real>(std::size_t(l.nD), std::numeric_limits<Real>::quiet_NaN())};
        bool same = true;
        for (int i = 0; i < d.mean.n && same; ++i)
            for (int ix = 0; ix < d.x.n && same; ++ix) {
                const Real diff = d.x.value(ix) - d.mean.value(i);
                Real& seen = found.diff[std::size_t(l.m(i, ix) - l.mMin)];
                if (std::isnan(seen))
                    seen = diff;
                same = seen == diff && std::signbit(seen) == std::signbit(diff);
            }
        if (same)
            return found;
    }
    return std::nullopt;
}

// The compact table, [ir][m - mMin][j][k]; differences no pair has are
// left zero (never read).
std::unique_ptr<Real[]> fillCompactTable(const Design& d, const LatticeDiffs& ld)
{
    FpCheck check("the response table");
    const std::size_t block = std::size_t(d.sigma.n) * std::size_t(d.crtrn.n);
    const std::size_t size = std::size_t(kNResp) * std::size_t(ld.lattice.nD) * block;
    auto data = std::make_unique<Real[]>(size);
    auto at = [&](int ir, int e) { return data.get() + (std::size_t(ir + 1) * std::size_t(ld.lattice.nD) + std::size_t(e)) * block; };
    for (int e = 0; e < ld.lattice.nD; ++e) {
        const Real diff = ld.diff[std::size_t(e)];
        if (std::isnan(diff))
            continue;
        for (int j = 0; j < d.sigma.n; ++j) {
            const Real s = d.sigma.value(j);
            for (int k = 0; k < d.crtrn.n; ++k) {
                const std::size_t n = std::size_t(j * d.crtrn.n + k);
                fillEntry(diff, s, d.crtrn.value(k), d.lapse, at(-1, e) + n, at(0, e) + n, at(1, e) + n);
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

ModelTable::ModelTable(const Design& design, const Real* data, std::unique_ptr<Real[]> owned, TLattice lattice)
    : design_(design), grid_(design.grid()), data_(data), owned_(std::move(owned)), lattice_(lattice)
{
}

const ModelTable& FilledTable(const Design& asked)
{
    // The table holds the three answers without the lapse grid, which the
    // engine applies itself, and does not depend on how stimuli are chosen.
    Design design = asked;
    design.lapses = Design{}.lapses;
    design.chooseBy = Design::ChooseBy::Joint;
    if (design.isDefaultModel()) {
        static const ModelTable table(DefaultDesign(), FilledPFPsi().data(), nullptr);
        return table;
    }
    // One table per grid and stimulus set, kept for the process: a study
    // runs many engines on one design.
    using Key = std::tuple<int, Real, Real, int, Real, Real, int, Real, Real, int, Real, Real, Real>;
    static std::mutex mutex;
    static std::map<Key, std::unique_ptr<ModelTable>> tables;
    const Key key{design.mean.n, design.mean.first, design.mean.step, design.sigma.n, design.sigma.first,
                  design.sigma.step, design.crtrn.n, design.crtrn.first, design.crtrn.step, design.x.n,
                  design.x.first, design.x.step, design.lapse};
    const std::lock_guard lock(mutex);
    auto& table = tables[key];
    if (!table) {
        Design model = design;
        model.trialsPerSeries = DefaultDesign().trialsPerSeries;  // the table's design: its grid and stimuli
        if (const auto lattice = findLattice(model)) {
            auto data = fillCompactTable(model, *lattice);
            const Real* p = data.get();
            table = std::make_unique<ModelTable>(model, p, std::move(data), lattice->lattice);
        } else {
            auto data = fillTable(model);
            const Real* p = data.get();
            table = std::make_unique<ModelTable>(model, p, std::move(data));
        }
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
