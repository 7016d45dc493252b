#include "engine/screen.h"

#include "engine/fastlog.h"
#include "engine/kernels.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace psi {

namespace {

constexpr int kNd = 2 * (kNX - 1) + 1;   // d = ix - i = -30..30
constexpr int kRow = 64;                 // one table row: d + 30, padded
constexpr int kLanes = ScreenWork::kLanes;
static_assert(kNMean == kNX && kNd + kLanes - kNX <= kRow, "a row must hold 32 stimuli from every start");

// Rounding steps a term of the screen's sums passes through: its product,
// at most 31 additions over Mean within one (Sigma, Criterion) block, 21 over
// Criterion and 51 over Sigma.  See screen-bound.md.
constexpr int kDepth = 1 + kNMean + kNCrtrn + kNSigma;

} // namespace

struct ScreenTables {
    // [j][k][a][kRow]: a = 0, 1, 2 the answers -1, 0, +1 and a = 3 the answer
    // entropy h, at index d + 30; the padding is zero.
    std::vector<double> rows;
    // Bound on |f_-1 + f_0 + f_+1 - 1| over the table.
    double sumDeviation = 0;
    // The PFPsi entries themselves, [r][d + 30][j][k] (see ExactEntries).
    std::vector<Real> exact;
};

namespace {

std::size_t rowOffset(int j, int k) { return (std::size_t(j) * kNCrtrn + std::size_t(k)) * 4 * kRow; }

// Null unless every PFPsi entry is a probability that depends on Mean and
// stimulus only through d, and the three answers add up to 1.
std::unique_ptr<ScreenTables> buildTables()
{
    std::vector<Real> f(std::size_t(kNResp) * kNSigma * kNCrtrn * kNd);
    auto at = [&](int r, int j, int k, int d) -> Real& {
        return f[((std::size_t(r) * kNSigma + std::size_t(j)) * kNCrtrn + std::size_t(k)) * kNd
                 + std::size_t(d + kNX - 1)];
    };
    for (int r = 0; r < kNResp; ++r)
        for (int j = 0; j < kNSigma; ++j)
            for (int k = 0; k < kNCrtrn; ++k)
                for (int d = -(kNX - 1); d <= kNX - 1; ++d) {
                    const int i = d < 0 ? -d : 0;
                    const Real v = PFPsi(r - 1, i, j, k, i + d);
                    if (!(v >= 0.0L && v <= 1.0L))
                        return nullptr;
                    at(r, j, k, d) = v;
                }
    for (int r = 0; r < kNResp; ++r)
        for (int i = 0; i < kNMean; ++i)
            for (int j = 0; j < kNSigma; ++j)
                for (int k = 0; k < kNCrtrn; ++k) {
                    const Real* row = PFPsi.row(r - 1, gridIndex(i, j, k));
                    for (int x = 0; x < kNX; ++x)
                        if (!(row[x] == at(r, j, k, x - i)))
                            return nullptr;
                }

    auto tables = std::make_unique<ScreenTables>();
    tables->exact.resize(std::size_t(kNResp) * kNd * kNSigma * kNCrtrn);
    for (int r = 0; r < kNResp; ++r)
        for (int d = -(kNX - 1); d <= kNX - 1; ++d)
            for (int j = 0; j < kNSigma; ++j)
                for (int k = 0; k < kNCrtrn; ++k)
                    tables->exact[((std::size_t(r) * kNd + std::size_t(d + kNX - 1)) * kNSigma + std::size_t(j))
                                      * kNCrtrn
                                  + std::size_t(k)] = at(r, j, k, d);
    tables->rows.assign(rowOffset(kNSigma, 0), 0.0);
    Real deviation = 0;
    for (int j = 0; j < kNSigma; ++j)
        for (int k = 0; k < kNCrtrn; ++k) {
            double* rows = tables->rows.data() + rowOffset(j, k);
            for (int d = -(kNX - 1); d <= kNX - 1; ++d) {
                const Real less = at(0, j, k, d), equal = at(1, j, k, d), more = at(2, j, k, d);
                const Real h = -((XLnX(less) + XLnX(equal)) + XLnX(more));
                const std::size_t e = std::size_t(d + kNX - 1);
                rows[e] = static_cast<double>(less);
                rows[kRow + e] = static_cast<double>(equal);
                rows[2 * kRow + e] = static_cast<double>(more);
                rows[3 * kRow + e] = static_cast<double>(h);
                deviation = fmaxl(deviation, fabsl(((less + equal) + more) - 1.0L));
            }
        }
    // The computed sum is within two roundings of the true one.
    const Real bound = deviation + 3.0L * 0x1p-64L;
    if (!(bound <= 1e-12L))
        return nullptr;
    tables->sumDeviation = static_cast<double>(bound) * (1 + 0x1p-52);
    return tables;
}

using V4 = double __attribute__((vector_size(32)));

// The helpers are inlined into the kernel: no vector crosses a call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

inline V4 load(const double* p)
{
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(double* p, V4 v) { std::memcpy(p, &v, sizeof v); }

// The four sums of one Sigma for all 32 lanes, tiled by Criterion: the
// table rows of one (Sigma, Criterion), 2 KB, stay in L1 while all 32 lanes
// are summed over Mean, in blocks of eight stimuli, each from zero in eight
// registers; each block's sum is then added to the Sigma's total in
// Criterion order.  Built for AVX2 with FMA and for plain x86-64 below
// (sigmaSums picks one).
__attribute__((always_inline)) inline void sigmaSumsTiles(const double* rows, const double* q, double* sums)
{
    for (int n = 0; n < 4 * kLanes; ++n)
        sums[n] = 0;
    for (int k = 0; k < kNCrtrn; ++k) {
        const double* qk = q + k * kNMean;
        for (int xb = 0; xb < kLanes; xb += 8) {
            const double* row = rows + std::size_t(k) * 4 * kRow + xb;
            V4 a0 = {}, a1 = {}, b0 = {}, b1 = {}, c0 = {}, c1 = {}, h0 = {}, h1 = {};
            for (int i = 0; i < kNMean; ++i) {
                const double qv = qk[i];
                const V4 qi = {qv, qv, qv, qv};
                // Stimulus x of Mean i sits at d + 30 = x + 30 - i.
                const double* p = row + (kNMean - 1 - i);
                a0 += qi * load(p);
                a1 += qi * load(p + 4);
                b0 += qi * load(p + kRow);
                b1 += qi * load(p + kRow + 4);
                c0 += qi * load(p + 2 * kRow);
                c1 += qi * load(p + 2 * kRow + 4);
                h0 += qi * load(p + 3 * kRow);
                h1 += qi * load(p + 3 * kRow + 4);
            }
            const V4 block[4][2] = {{a0, a1}, {b0, b1}, {c0, c1}, {h0, h1}};
            for (int a = 0; a < 4; ++a) {
                double* t = sums + a * kLanes + xb;
                store(t, load(t) + block[a][0]);
                store(t + 4, load(t + 4) + block[a][1]);
            }
        }
    }
}

// With AVX-512 the 32 registers hold the four sums of all 32 stimuli of a
// tile at once (16 vectors of eight), so each tile is one pass over Mean.
// Each sum is added in the same order as above, and FMA fuses the same
// products, so the results are those of the AVX2 version bit for bit.
using V8 = double __attribute__((vector_size(64)));

inline V8 load8(const double* p)
{
    V8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store8(double* p, V8 v) { std::memcpy(p, &v, sizeof v); }

__attribute__((target("avx512f,fma")))
void sigmaSumsAvx512(const double* rows, const double* q, double* sums)
{
    for (int n = 0; n < 4 * kLanes; ++n)
        sums[n] = 0;
    for (int k = 0; k < kNCrtrn; ++k) {
        const double* qk = q + k * kNMean;
        const double* row = rows + std::size_t(k) * 4 * kRow;
        V8 acc[4][4] = {};  // [answer or h][block of eight stimuli]
        for (int i = 0; i < kNMean; ++i) {
            const double qv = qk[i];
            const V8 qi = {qv, qv, qv, qv, qv, qv, qv, qv};
            const double* p = row + (kNMean - 1 - i);
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 4; ++b)
                    acc[a][b] += qi * load8(p + a * kRow + 8 * b);
        }
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) {
                double* t = sums + a * kLanes + 8 * b;
                store8(t, load8(t) + acc[a][b]);
            }
    }
}

__attribute__((target("arch=x86-64-v3")))
void sigmaSumsAvx2(const double* rows, const double* q, double* sums)
{
    sigmaSumsTiles(rows, q, sums);
}

void sigmaSumsPlain(const double* rows, const double* q, double* sums) { sigmaSumsTiles(rows, q, sums); }

// The build of KernelVariantInUse (kernels.h).
void sigmaSums(const double* rows, const double* q, double* sums)
{
    switch (KernelVariantInUse()) {
    case KernelVariant::Avx512:
        sigmaSumsAvx512(rows, q, sums);
        return;
    case KernelVariant::Avx2:
        sigmaSumsAvx2(rows, q, sums);
        return;
    case KernelVariant::X86_64:
        break;
    }
    sigmaSumsPlain(rows, q, sums);
}

#pragma GCC diagnostic pop

std::mutex g_buildMutex;
std::unique_ptr<ScreenTables> g_tables;
std::atomic<const ScreenTables*> g_ready{nullptr};

} // namespace

const ScreenTables* ScreenTablesForPFPsi()
{
    if (const ScreenTables* t = g_ready.load(std::memory_order_acquire))
        return t;
    std::lock_guard<std::mutex> lock(g_buildMutex);
    if (!g_tables) {
        g_tables = buildTables();
        g_ready.store(g_tables.get(), std::memory_order_release);
    }
    return g_tables.get();
}

const Real* ExactEntries(const ScreenTables& tables, int ir, int d)
{
    return tables.exact.data()
           + (std::size_t(ir + 1) * kNd + std::size_t(d + kNX - 1)) * std::size_t(kNSigma * kNCrtrn);
}

void ScreenSigma(const ScreenTables& tables, const Real* posterior, int j, ScreenWork& work)
{
    bool valid = true;
    double mass = 0;
    // The 21 values of one (Mean, Sigma) lie next to each other: read in
    // that order, stored with Mean fastest.
    for (int i = 0; i < kNMean; ++i) {
        const Real* in = posterior + gridIndex(i, j, 0);
        for (int k = 0; k < kNCrtrn; ++k) {
            Real v = in[k];
            if (!(v >= 0.0L && v <= 1.001L)) {
                valid = false;
                v = 0;
            }
            const double d = static_cast<double>(v);
            work.q[j][k][i] = d;
            mass += d;
        }
    }
    work.valid[j] = valid;
    work.mass[j] = mass;
    sigmaSums(tables.rows.data() + rowOffset(j, 0), &work.q[j][0][0], &work.sums[j][0][0]);
}

namespace {

// Combines the parts of every Sigma (sums [j][4][lanes]) into I(x) for the
// first nX lanes; see ScreenFinish.
template <class Flag>
bool finishInfo(int nSigma, int nX, int lanes, const double* sums, const double* masses, const Flag* valid,
                double* info)
{
    double mass = 0;
    std::vector<double> total(std::size_t(4 * lanes), 0.0);
    for (int j = 0; j < nSigma; ++j) {
        if (!valid[j])
            return false;
        mass += masses[j];
        const double* part = sums + std::size_t(j) * 4 * std::size_t(lanes);
        for (int a = 0; a < 4; ++a)
            for (int x = 0; x < nX; ++x)
                total[std::size_t(a * lanes + x)] += part[a * lanes + x];
    }
    if (!(std::fabs(mass - 1) <= 1e-3))
        return false;
    for (int x = 0; x < nX; ++x) {
        double plogp[kNResp];
        for (int r = 0; r < kNResp; ++r) {
            const double p = total[std::size_t(r * lanes + x)];
            if (!(p >= 1e-200 && p <= 2))
                return false;
            plogp[r] = p * std::log(p);
        }
        info[x] = -((plogp[0] + plogp[1]) + plogp[2]) - total[std::size_t(3 * lanes + x)];
        if (!std::isfinite(info[x]))
            return false;
    }
    return true;
}

// screen-bound.md term by term, for a grid of N points whose screen sums
// pass `depth` roundings, the answer entropies at most hMax, and answer
// probabilities adding up to 1 within `sumDeviation`.
double provenBound(double N, int depth, double hMax, double sumDeviation)
{
    constexpr double u = 0x1p-64;  // unit roundoff of the 80-bit format
    constexpr double w = 0x1p-53;  // of double
    auto gamma = [](double n, double unit) { return n * unit / (1 - n * unit); };

    // (A) The exact evaluation against exact arithmetic on the same inputs.
    const double gN = gamma(N, u);
    const double eps = 2 * gamma(N + 2, u);
    const double errH = (eps + 6 * u + 1.01 * gN) * hMax + 2.01 * eps;
    const double exact = 1.01 * (errH * (1 + gN) + gN * hMax) + 1.1 * gamma(3, u) * hMax + 1e-300;

    // (B) The screen against exact arithmetic.
    const double theta = gamma(depth + 2, w);
    const double thetaP = theta + 1e-100;
    const double screen = 2.2 * thetaP + 1.1 * (theta + 10 * u) + 4 * w + 2.3 * gamma(3, w) + 1e-300;

    // (C) Answer probabilities that add up to 1 only within rounding.
    const double sums = sumDeviation * hMax;

    return exact + screen + sums;
}

} // namespace

bool ScreenFinish(const ScreenWork& work, double info[kNX])
{
    return finishInfo(kNSigma, kNX, kLanes, &work.sums[0][0][0], work.mass, work.valid, info);
}

double ScreenProvenBound(const ScreenTables& tables)
{
    constexpr double kHMax = 10.5;  // >= ln 33201, the largest entropy over the grid
    return provenBound(kGrid, kDepth, kHMax, tables.sumDeviation);
}

double ScreenErrorBound(const ScreenTables& tables) { return 1000 * ScreenProvenBound(tables); }

struct LatticeScreen {
    Design design;
    int lanes = 0;
    int b = 1;                  // comparison step in lattice units
    std::size_t rowLen = 0;     // one row of one phase
    // [j][k][a][phase][rowLen]: a = 0, 1, 2 the answers and 3 the entropy h;
    // entry t of phase φ is the difference m = mMin + b·t + φ.
    std::vector<double> rows;
    // Where Mean i reads stimulus 0: phase·rowLen + t.
    std::vector<int> offset;  // [i]
    double sumDeviation = 0;
    int depth = 0;

    std::size_t rowsOf(int j, int k) const
    {
        return (std::size_t(j) * std::size_t(design.crtrn.n) + std::size_t(k)) * 4 * std::size_t(b) * rowLen;
    }
};

LatticeScreenWork::LatticeScreenWork(const Design& d)
    : lanes((d.x.n + 7) / 8 * 8), q(std::size_t(d.grid())), sums(std::size_t(d.sigma.n) * 4 * std::size_t(lanes)),
      mass(std::size_t(d.sigma.n)), valid(std::size_t(d.sigma.n))
{
}

namespace {

// The screen's rows may take this much; a design that needs more is
// evaluated exactly.
constexpr double kMaxLatticeRowsBytes = 256.0 * 1024 * 1024;

std::unique_ptr<LatticeScreen> buildLatticeScreen(const ModelTable& table)
{
    if (!table.compact())
        return nullptr;
    const Design& d = table.design();
    const TLattice& l = table.lattice();
    auto screen = std::make_unique<LatticeScreen>();
    screen->design = d;
    screen->lanes = (d.x.n + 7) / 8 * 8;
    screen->b = l.b;
    // Mean i reads stimulus x at m - mMin = b·(x + t_i) + φ_i, with
    // c_i = a·(nMean - 1 - i) = b·t_i + φ_i.
    const int tMax = l.a * (d.mean.n - 1) / l.b;
    screen->rowLen = std::size_t(tMax + screen->lanes);
    const double bytes = double(d.sigma.n) * d.crtrn.n * 4.0 * l.b * double(screen->rowLen) * sizeof(double);
    if (bytes > kMaxLatticeRowsBytes)
        return nullptr;
    screen->offset.resize(std::size_t(d.mean.n));
    for (int i = 0; i < d.mean.n; ++i) {
        const int c = l.a * (d.mean.n - 1 - i);
        screen->offset[std::size_t(i)] = (c % l.b) * int(screen->rowLen) + c / l.b;
    }
    screen->rows.assign(std::size_t(d.sigma.n) * std::size_t(d.crtrn.n) * 4 * std::size_t(l.b) * screen->rowLen, 0.0);
    const std::size_t block = std::size_t(d.sigma.n) * std::size_t(d.crtrn.n);
    const Real* data = table.data();
    auto entry = [&](int r, int e, std::size_t jk) {
        return data[(std::size_t(r) * std::size_t(l.nD) + std::size_t(e)) * block + jk];
    };
    Real deviation = 0;
    for (int j = 0; j < d.sigma.n; ++j)
        for (int k = 0; k < d.crtrn.n; ++k) {
            const std::size_t jk = std::size_t(j * d.crtrn.n + k);
            double* rows = screen->rows.data() + screen->rowsOf(j, k);
            for (int e = 0; e < l.nD; ++e) {
                const Real less = entry(0, e, jk), equal = entry(1, e, jk), more = entry(2, e, jk);
                for (const Real f : {less, equal, more})
                    if (!(f >= 0.0L && f <= 1.0L))
                        return nullptr;
                const Real sum = (less + equal) + more;
                if (sum == 0)
                    continue;  // a difference no pair of the design has
                const Real h = -((XLnX(less) + XLnX(equal)) + XLnX(more));
                const std::size_t at = std::size_t(e % l.b) * screen->rowLen + std::size_t(e / l.b);
                const std::size_t answer = std::size_t(l.b) * screen->rowLen;
                rows[at] = static_cast<double>(less);
                rows[answer + at] = static_cast<double>(equal);
                rows[2 * answer + at] = static_cast<double>(more);
                rows[3 * answer + at] = static_cast<double>(h);
                deviation = fmaxl(deviation, fabsl(sum - 1.0L));
            }
        }
    const Real bound = deviation + 3.0L * 0x1p-64L;
    if (!(bound <= 1e-12L))
        return nullptr;
    screen->sumDeviation = static_cast<double>(bound) * (1 + 0x1p-52);
    screen->depth = 1 + d.mean.n + d.crtrn.n + d.sigma.n;
    return screen;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// The four sums of one Sigma for every lane, as sigmaSumsTiles adds them:
// per Criterion and block of eight stimuli, over Mean from zero, then onto
// the Sigma's total in Criterion order.  Built for AVX2 with FMA and for
// plain x86-64 below.
__attribute__((always_inline)) inline void latticeSigmaSums(const LatticeScreen& screen, int j, const double* q,
                                                            double* sums)
{
    const Design& d = screen.design;
    const int lanes = screen.lanes;
    const std::size_t answer = std::size_t(screen.b) * screen.rowLen;
    const int* offset = screen.offset.data();
    for (int n = 0; n < 4 * lanes; ++n)
        sums[n] = 0;
    for (int k = 0; k < d.crtrn.n; ++k) {
        const double* qk = q + std::size_t(k) * std::size_t(d.mean.n);
        const double* rows = screen.rows.data() + screen.rowsOf(j, k);
        for (int xb = 0; xb < lanes; xb += 8) {
            V4 a0 = {}, a1 = {}, b0 = {}, b1 = {}, c0 = {}, c1 = {}, h0 = {}, h1 = {};
            for (int i = 0; i < d.mean.n; ++i) {
                const double qv = qk[i];
                const V4 qi = {qv, qv, qv, qv};
                const double* p = rows + offset[i] + xb;
                a0 += qi * load(p);
                a1 += qi * load(p + 4);
                b0 += qi * load(p + answer);
                b1 += qi * load(p + answer + 4);
                c0 += qi * load(p + 2 * answer);
                c1 += qi * load(p + 2 * answer + 4);
                h0 += qi * load(p + 3 * answer);
                h1 += qi * load(p + 3 * answer + 4);
            }
            const V4 block[4][2] = {{a0, a1}, {b0, b1}, {c0, c1}, {h0, h1}};
            for (int a = 0; a < 4; ++a) {
                double* t = sums + a * lanes + xb;
                store(t, load(t) + block[a][0]);
                store(t + 4, load(t + 4) + block[a][1]);
            }
        }
    }
}

// With AVX-512: 32 stimuli per pass over Mean, in the same order of
// additions (the same bits as the AVX2 version).
__attribute__((target("avx512f,fma")))
void latticeSigmaSumsAvx512(const LatticeScreen& screen, int j, const double* q, double* sums)
{
    const Design& d = screen.design;
    const int lanes = screen.lanes;
    const std::size_t answer = std::size_t(screen.b) * screen.rowLen;
    const int* offset = screen.offset.data();
    for (int n = 0; n < 4 * lanes; ++n)
        sums[n] = 0;
    for (int k = 0; k < d.crtrn.n; ++k) {
        const double* qk = q + std::size_t(k) * std::size_t(d.mean.n);
        const double* rows = screen.rows.data() + screen.rowsOf(j, k);
        int xb = 0;
        for (; xb + 32 <= lanes; xb += 32) {
            V8 acc[4][4] = {};
            for (int i = 0; i < d.mean.n; ++i) {
                const double qv = qk[i];
                const V8 qi = {qv, qv, qv, qv, qv, qv, qv, qv};
                const double* p = rows + offset[i] + xb;
                for (int a = 0; a < 4; ++a)
                    for (int c = 0; c < 4; ++c)
                        acc[a][c] += qi * load8(p + std::size_t(a) * answer + 8 * c);
            }
            for (int a = 0; a < 4; ++a)
                for (int c = 0; c < 4; ++c) {
                    double* t = sums + a * lanes + xb + 8 * c;
                    store8(t, load8(t) + acc[a][c]);
                }
        }
        for (; xb < lanes; xb += 8) {
            V8 acc[4] = {};
            for (int i = 0; i < d.mean.n; ++i) {
                const double qv = qk[i];
                const V8 qi = {qv, qv, qv, qv, qv, qv, qv, qv};
                const double* p = rows + offset[i] + xb;
                for (int a = 0; a < 4; ++a)
                    acc[a] += qi * load8(p + std::size_t(a) * answer);
            }
            for (int a = 0; a < 4; ++a) {
                double* t = sums + a * lanes + xb;
                store8(t, load8(t) + acc[a]);
            }
        }
    }
}

__attribute__((target("arch=x86-64-v3")))
void latticeSigmaSumsAvx2(const LatticeScreen& screen, int j, const double* q, double* sums)
{
    latticeSigmaSums(screen, j, q, sums);
}

void latticeSigmaSumsPlain(const LatticeScreen& screen, int j, const double* q, double* sums)
{
    latticeSigmaSums(screen, j, q, sums);
}

#pragma GCC diagnostic pop

} // namespace

const LatticeScreen* LatticeScreenFor(const ModelTable& table)
{
    static std::mutex mutex;
    static std::map<const ModelTable*, std::unique_ptr<LatticeScreen>> screens;
    const std::lock_guard lock(mutex);
    auto [it, added] = screens.try_emplace(&table);
    if (added)
        it->second = buildLatticeScreen(table);
    return it->second.get();
}

void LatticeScreenSigma(const LatticeScreen& screen, const Real* posterior, int j, LatticeScreenWork& work)
{
    const Design& d = screen.design;
    bool valid = true;
    double mass = 0;
    double* q = work.q.data() + std::size_t(j) * std::size_t(d.crtrn.n) * std::size_t(d.mean.n);
    for (int i = 0; i < d.mean.n; ++i) {
        const Real* in = posterior + d.gridIndex(i, j, 0);
        for (int k = 0; k < d.crtrn.n; ++k) {
            Real v = in[k];
            if (!(v >= 0.0L && v <= 1.001L)) {
                valid = false;
                v = 0;
            }
            const double dv = static_cast<double>(v);
            q[std::size_t(k) * std::size_t(d.mean.n) + std::size_t(i)] = dv;
            mass += dv;
        }
    }
    work.valid[std::size_t(j)] = valid;
    work.mass[std::size_t(j)] = mass;
    double* sums = work.sums.data() + std::size_t(j) * 4 * std::size_t(work.lanes);
    switch (KernelVariantInUse()) {
    case KernelVariant::Avx512:
        latticeSigmaSumsAvx512(screen, j, q, sums);
        return;
    case KernelVariant::Avx2:
        latticeSigmaSumsAvx2(screen, j, q, sums);
        return;
    case KernelVariant::X86_64:
        break;
    }
    latticeSigmaSumsPlain(screen, j, q, sums);
}

bool LatticeScreenFinish(const LatticeScreen& screen, const LatticeScreenWork& work, double* info)
{
    return finishInfo(screen.design.sigma.n, screen.design.x.n, work.lanes, work.sums.data(), work.mass.data(),
                      work.valid.data(), info);
}

double LatticeScreenErrorBound(const LatticeScreen& screen)
{
    const double N = screen.design.grid();
    // The largest entropy of a distribution on the grid is ln N.
    const double hMax = std::log(N) + 0.1;
    return 1000 * provenBound(N, screen.depth, hMax, screen.sumDeviation);
}

} // namespace psi
