#include "engine/general.h"

#include "model/fpcheck.h"

#include <xmmintrin.h>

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
    a_.resize(std::size_t(layers_) * std::size_t(d.grid()));
    b_.resize(a_.size());
}

GeneralChoice::~GeneralChoice() = default;

void GeneralChoice::begin(const Real* q)
{
    const int grid = d_.grid();
    if (!d_.lapseGrid()) {
        // The table holds any fixed lapse already.
        for (int g = 0; g < grid; ++g) {
            a_[std::size_t(g)] = toDouble(q[g]);
            b_[std::size_t(g)] = 0.0;
        }
        return;
    }
    // (1 - lambda) * entry + lambda / 3, times q: entry * a + b, summed over
    // the lapse values unless they are kept apart.
    const int L = d_.lapses.n;
    if (layers_ > 1) {
        for (int l = 0; l < L; ++l) {
            const Real lambda = d_.lapses.value(l);
            const std::size_t c0 = std::size_t(l) * std::size_t(grid);
            for (int g = 0; g < grid; ++g) {
                const Real v = q[c0 + std::size_t(g)];
                a_[c0 + std::size_t(g)] = toDouble((1.0L - lambda) * v);
                b_[c0 + std::size_t(g)] = toDouble(lambda / 3.0L * v);
            }
        }
        return;
    }
    std::vector<Real> keep(static_cast<std::size_t>(L)), third(static_cast<std::size_t>(L));
    for (int l = 0; l < L; ++l) {
        keep[std::size_t(l)] = 1.0L - d_.lapses.value(l);
        third[std::size_t(l)] = d_.lapses.value(l) / 3.0L;
    }
    for (int g = 0; g < grid; ++g) {
        Real a = 0.0L, b = 0.0L;
        for (int l = 0; l < L; ++l) {
            const Real v = q[std::size_t(l) * std::size_t(grid) + std::size_t(g)];
            a = a + keep[std::size_t(l)] * v;
            b = b + third[std::size_t(l)] * v;
        }
        a_[std::size_t(g)] = toDouble(a);
        b_[std::size_t(g)] = toDouble(b);
    }
}

GeneralValues GeneralChoice::evaluate(int x, double* bins) const
{
    const FlushDenormals flush;
    const int S = d_.sigma.n, C = d_.crtrn.n, grid = d_.grid();
    const bool byMean = interest_ & Design::kMean, bySigma = interest_ & Design::kSigma,
               byCrtrn = interest_ & Design::kCrtrn;
    const int binsM = byMean ? d_.mean.n : 1, binsS = bySigma ? S : 1, binsC = byCrtrn ? C : 1;
    GeneralValues v;
    std::array<double, 3> z{};
    for (int r = -1; r <= 1; ++r) {
        std::fill(bins, bins + nBins_, 0.0);
        for (int layer = 0; layer < layers_; ++layer) {
            const double* A = a_.data() + std::size_t(layer) * std::size_t(grid);
            const double* B = b_.data() + std::size_t(layer) * std::size_t(grid);
            for (int i = 0; i < d_.mean.n; ++i) {
                const double* f = columns_.column(r, i, x);
                for (int j = 0; j < S; ++j) {
                    const int g0 = (i * S + j) * C;
                    const double* fj = f + j * C;
                    double* out = bins + ((layer * binsM + (byMean ? i : 0)) * binsS + (bySigma ? j : 0)) * binsC;
                    if (byCrtrn) {
                        for (int k = 0; k < C; ++k)
                            out[k] += fj[k] * A[g0 + k] + B[g0 + k];
                    } else {
                        // Four partial sums, added in a fixed order.
                        double s[4] = {0, 0, 0, 0};
                        int k = 0;
                        for (; k + 4 <= C; k += 4)
                            for (int u = 0; u < 4; ++u)
                                s[u] += fj[k + u] * A[g0 + k + u] + B[g0 + k + u];
                        for (; k < C; ++k)
                            s[0] += fj[k] * A[g0 + k] + B[g0 + k];
                        out[0] += (s[0] + s[1]) + (s[2] + s[3]);
                    }
                }
            }
        }
        double total = 0, terms = 0;
        for (int c = 0; c < nBins_; ++c) {
            total += bins[c];
            if (bins[c] > 0)
                terms += bins[c] * std::log(bins[c]);
        }
        z[std::size_t(r + 1)] = total;
        v.entropy[std::size_t(r + 1)] = total > 0 ? std::log(total) - terms / total : 0.0;
    }
    const double sum = (z[0] + z[1]) + z[2];
    for (int r = 0; r < 3; ++r)
        v.presp[std::size_t(r)] = z[std::size_t(r)] / sum;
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
        // Without a lapse grid the table holds any fixed lapse already.
        const Real lambda = d.lapseGrid() ? d.lapses.value(l) : 0.0L;
        for (int i = 0; i < d.mean.n; ++i) {
            const Real* f = table.column(r, i, x);
            const std::size_t c0 = std::size_t(l) * std::size_t(grid) + std::size_t(i) * std::size_t(block);
            for (int n = 0; n < block; ++n) {
                const Real v = q[c0 + std::size_t(n)] * WithLapse(f[std::size_t(n) * stride], lambda);
                out[c0 + std::size_t(n)] = v;
                p = p + v;
            }
        }
    }
    const std::size_t cells = std::size_t(d.cells());
    for (std::size_t c = 0; c < cells; ++c)
        out[c] = out[c] / p;
    check.done();
}

} // namespace psi
