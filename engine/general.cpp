#include "engine/general.h"

#include "model/fpcheck.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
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

double toDouble(Real v)
{
    return v < kFlushBelow ? 0.0 : static_cast<double>(v);
}

} // namespace

// The table in double precision, each (answer, Mean, stimulus) column of
// one Mean's grid points contiguous: the compact layout as it is, the whole
// layout regrouped [ir][ix][g].  One per table, kept for the process.
struct GeneralChoice::Columns {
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

    static const Columns& of(const ModelTable& t)
    {
        static std::mutex mutex;
        static std::map<const ModelTable*, std::unique_ptr<Columns>> all;
        const std::lock_guard lock(mutex);
        auto& c = all[&t];
        if (!c) {
            c = std::make_unique<Columns>();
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
    : d_(d), columns_(Columns::of(table)), interest_(ChoiceInterest(d)),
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

void GeneralChoice::begin(const Real* q)
{
    const int grid = d_.grid();
    const int L = d_.lapseCells();
    // (1 - lambda) * entry + lambda / 3, times q: entry * a + b, summed over
    // the lapse values unless they are kept apart.  Without a lapse grid the
    // table holds any fixed lapse already: a = q, b = 0.
    std::vector<double> keep(static_cast<std::size_t>(L), 1.0), third(static_cast<std::size_t>(L), 0.0);
    for (int l = 0; l < L && d_.lapseGrid(); ++l) {
        keep[std::size_t(l)] = static_cast<double>(1.0L - d_.lapses.value(l));
        third[std::size_t(l)] = static_cast<double>(d_.lapses.value(l) / 3.0L);
    }
    std::fill(a_.begin(), a_.end(), 0.0);
    std::fill(b_.begin(), b_.end(), 0.0);
    for (int l = 0; l < L; ++l) {
        const Real* ql = q + std::size_t(l) * std::size_t(grid);
        double* a = a_.data() + std::size_t(layers_ > 1 ? l : 0) * std::size_t(grid);
        double* b = b_.data() + std::size_t(layers_ > 1 ? l : 0) * std::size_t(grid);
        const double k = keep[std::size_t(l)], t = third[std::size_t(l)];
        for (int g = 0; g < grid; ++g) {
            const double v = toDouble(ql[g]);
            a[g] += k * v;
            b[g] += t * v;
        }
    }
    // What does not depend on the stimulus: each bin's sum of b, and of
    // a + 3 b (the three answers' entries add up to 1).
    std::fill(binB_.begin(), binB_.end(), 0.0);
    std::fill(binTotal_.begin(), binTotal_.end(), 0.0);
    forEachRow([&](int layer, int, int, std::size_t g0, std::size_t bin) {
        for (int k = 0; k < d_.crtrn.n; ++k) {
            const std::size_t at = bin + (byCrtrn_ ? std::size_t(k) : 0);
            const double a = a_[std::size_t(layer) * std::size_t(grid) + g0 + std::size_t(k)];
            const double b = b_[std::size_t(layer) * std::size_t(grid) + g0 + std::size_t(k)];
            binB_[at] += b;
            binTotal_[at] += a + 3.0 * b;
        }
    });
}

GeneralValues GeneralChoice::evaluate(int x, double* bins) const
{
    const FlushDenormals flush;
    const int C = d_.crtrn.n, grid = d_.grid();
    double* less = bins;             // answer -1: the sums of entry * a
    double* more = bins + nBins_;    // answer +1
    std::fill(bins, bins + 2 * std::size_t(nBins_), 0.0);
    forEachRow([&](int layer, int i, int j, std::size_t g0, std::size_t bin) {
        const double* A = a_.data() + std::size_t(layer) * std::size_t(grid) + g0;
        const double* fl = columns_.column(-1, i, x) + std::size_t(j) * std::size_t(C);
        const double* fm = columns_.column(1, i, x) + std::size_t(j) * std::size_t(C);
        if (byCrtrn_) {
            for (int k = 0; k < C; ++k) {
                less[bin + std::size_t(k)] += fl[k] * A[k];
                more[bin + std::size_t(k)] += fm[k] * A[k];
            }
            return;
        }
        // Four partial sums of each, added in a fixed order.
        double sl[4] = {0, 0, 0, 0}, sm[4] = {0, 0, 0, 0};
        int k = 0;
        for (; k + 4 <= C; k += 4)
            for (int u = 0; u < 4; ++u) {
                sl[u] += fl[k + u] * A[k + u];
                sm[u] += fm[k + u] * A[k + u];
            }
        for (; k < C; ++k) {
            sl[0] += fl[k] * A[k];
            sm[0] += fm[k] * A[k];
        }
        less[bin] += (sl[0] + sl[1]) + (sl[2] + sl[3]);
        more[bin] += (sm[0] + sm[1]) + (sm[2] + sm[3]);
    });
    // Each bin's three answers: -1 and +1 from the sums, 0 the rest of the
    // bin's total (never below 0).
    double z[3] = {0, 0, 0}, terms[3] = {0, 0, 0};
    auto add = [&](int r, double m) {
        z[r] += m;
        if (m > 0)
            terms[r] += m * std::log(m);
    };
    for (int c = 0; c < nBins_; ++c) {
        const double ml = less[c] + binB_[std::size_t(c)];
        const double mm = more[c] + binB_[std::size_t(c)];
        add(0, ml);
        add(1, std::max(0.0, binTotal_[std::size_t(c)] - ml - mm));
        add(2, mm);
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

void GeneralConditional(const Design& d, const ModelTable& table, const Real* q, int x, int r, Real* out)
{
    FpCheck check("TPsi::UpdatePosterior");
    const int block = d.sigma.n * d.crtrn.n, grid = d.grid();
    const std::size_t stride = table.stride();
    Real p = 0.0L;
    for (int l = 0; l < d.lapseCells(); ++l) {
        // WithLapse's operations with its two constants taken out of the
        // loop (1 * entry + 0 without lapses: the entry itself).  Without a
        // lapse grid the table holds any fixed lapse already.
        const Real lambda = d.lapseGrid() ? d.lapses.value(l) : 0.0L;
        const Real keep = lambda == 0 ? 1.0L : 1.0L - lambda, third = lambda == 0 ? 0.0L : lambda / 3.0L;
        for (int i = 0; i < d.mean.n; ++i) {
            const Real* f = table.column(r, i, x);
            const std::size_t c0 = std::size_t(l) * std::size_t(grid) + std::size_t(i) * std::size_t(block);
            for (int n = 0; n < block; ++n) {
                const Real v = q[c0 + std::size_t(n)] * (keep * f[std::size_t(n) * stride] + third);
                out[c0 + std::size_t(n)] = v;
                p = p + v;
            }
        }
    }
    // One division, then products: a division per cell would take most of
    // the update's time.
    const Real inverse = 1.0L / p;
    const std::size_t cells = std::size_t(d.cells());
    for (std::size_t c = 0; c < cells; ++c)
        out[c] = out[c] * inverse;
    check.done();
}

} // namespace psi
