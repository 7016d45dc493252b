#include "engine/exactengine.h"

#include "engine/fastlog.h"
#include "engine/screen.h"
#include "engine/threads.h"
#include "model/fpcheck.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>

namespace psi {

// Zeroed byte by byte, so that the six unused bytes of each stored value are
// zero in every slice and in the posterior copied from it.
ExactEngine::Slices ExactEngine::newSlices() const
{
    const std::size_t n = std::size_t(kNResp) * std::size_t(design_.cells());
    Slices s = std::make_unique_for_overwrite<Real[]>(n);
    std::memset(static_cast<void*>(s.get()), 0, n * sizeof(Real));
    return s;
}

int LowestMinimumIndex(const Real* values, int count)
{
    int best = 0;
    for (int c = 1; c < count; ++c)
        if (values[c] < values[best])
            best = c;
    return best;
}

ExactEngine::ExactEngine(const Design& design, const ModelTable& table, const std::vector<Real>& start)
    : design_(design), table_(&table), posterior_(std::size_t(design.cells())), presp_(std::size_t(design.x.n)),
      entropy_(std::size_t(design.x.n)), expEntropy_(std::size_t(design.x.n)), known_(std::size_t(design.x.n)),
      slices_(std::size_t(design.x.n)), spare_(), basis_(posterior_.size()), updated_(std::size_t(design.cells()))
{
    if (design_.isDefaultModel())
        screen_ = std::make_unique<ScreenWork>();
    else if ((lattice_ = LatticeScreenFor(*table_)))
        latticeWork_ = std::make_unique<LatticeScreenWork>(design_);
    // Into the zeroed vector, value by value (the unused bytes stay zero).
    std::copy(start.begin(), start.end(), posterior_.begin());
    spare_.reserve(std::size_t(design_.x.n) + 1);
    // Zeroed byte by byte, as the slices are (see newSlices).
    std::memset(static_cast<void*>(updated_.data()), 0, sizeof(Real) * updated_.size());
}

ExactEngine::~ExactEngine() = default;

ExactEngine::Slices ExactEngine::takeSlices() const
{
    if (spare_.empty())
        return newSlices();
    Slices s = std::move(spare_.back());
    spare_.pop_back();
    return s;
}

Real ExactEngine::presp(int r, int x) const
{
    ensureKnown(x);
    return presp_[std::size_t(x)][std::size_t(r + 1)];
}

const Real* ExactEngine::slice(int x, int r) const
{
    if (!selected_)
        return updated_.data();  // zeros: nothing is written there before a selection
    if (!slices_[std::size_t(x)]) {
        Slices s = takeSlices();
        evaluateLater(x, s.get());
        slices_[std::size_t(x)] = std::move(s);
    }
    return slices_[std::size_t(x)].get() + std::size_t(r + 1) * std::size_t(design_.cells());
}

Real ExactEngine::entropy(int x, int r) const
{
    ensureKnown(x);
    return entropy_[std::size_t(x)][std::size_t(r + 1)];
}

Real ExactEngine::expEntropy(int x) const
{
    ensureKnown(x);
    return expEntropy_[std::size_t(x)];
}

void ExactEngine::ensureKnown(int x) const
{
    if (!selected_ || known_[std::size_t(x)])
        return;
    Slices s = takeSlices();
    evaluateLater(x, s.get());
    // The chosen stimulus's slices are those the update copies from: kept.
    if (x == chosen_ && !slices_[std::size_t(x)])
        slices_[std::size_t(x)] = std::move(s);
    else
        spare_.push_back(std::move(s));
}

void ExactEngine::evaluateLater(int x, Real* slices) const
{
    FpCheck check("TPsi (exact values of a stimulus)");
    int flags = 0;
    {
        const SelectionControl control({x87Control_, mxcsr_});
        // On this thread alone: a few milliseconds, and no thread to wait
        // for on a busy machine when a caller asks for many stimuli in a row.
        flags = evaluate(x, slices, false);
    }
    ++stats_.onRequest;
    throwIfFpFlags(flags, "TPsi (exact values of a stimulus)");
    check.done();
}

ExactEngine::Column ExactEngine::columnOf(int r, int x) const
{
    Column c;
    c.block = design_.sigma.n * design_.crtrn.n;
    c.start.resize(std::size_t(design_.mean.n));
    if (exactTables_) {
        for (int i = 0; i < design_.mean.n; ++i)
            c.start[std::size_t(i)] = ExactEntries(*exactTables_, r, x - i);
        c.stride = 1;
    } else {
        for (int i = 0; i < design_.mean.n; ++i)
            c.start[std::size_t(i)] = table_->column(r, i, x);
        c.stride = table_->stride();
    }
    return c;
}

// The slice of one answer alone, in the operations of evaluate: the
// products, their sum in grid order, the quotients.  No logarithm.
void ExactEngine::conditionalPosterior(int x, int r, Real* out) const
{
    FpCheck check("TPsi::UpdatePosterior");
    {
        const SelectionControl control({x87Control_, mxcsr_});
        const Real* q = basis_.data();
        const Column column = columnOf(r, x);
        Real p = 0.0L;
        for (int i = 0; i < design_.mean.n; ++i) {
            const Real* f = column.start[std::size_t(i)];
            for (int n = 0; n < column.block; ++n) {
                const int g = i * column.block + n;
                column.prefetch(f, n);
                const Real v = q[g] * f[std::size_t(n) * column.stride];
                out[g] = v;
                p = p + v;
            }
        }
        for (int g = 0, grid = design_.grid(); g < grid; ++g)
            out[g] = out[g] / p;
    }
    check.done();
}

void ExactEngine::beginSelection()
{
    for (Slices& s : slices_)
        if (s)
            spare_.push_back(std::move(s));
    while (spare_.size() > 2)
        spare_.pop_back();
    std::fill(known_.begin(), known_.end(), 0);
    exactTables_ = nullptr;
    std::memcpy(basis_.data(), posterior_.data(), sizeof(Real) * posterior_.size());
    const FpuControl control = CurrentFpuControl();
    x87Control_ = control.x87;
    mxcsr_ = control.mxcsr;
    selected_ = true;
}

int ExactEngine::evaluate(int x, Real* out, bool helper) const
{
    const int grid = design_.grid();
    if (terms_.empty())
        terms_.resize(std::size_t(kNResp) * std::size_t(grid));
    const FpuControl control{x87Control_, mxcsr_};
    // glibc's logl itself unless the arithmetic is the usual one, for which
    // LnForEntropy is checked to give the same bits.
    const bool libraryLog = !UsualArithmetic(control);
    Real* const s[kNResp] = {out, out + grid, out + 2 * grid};
    Real* const t[kNResp] = {terms_.data(), terms_.data() + grid, terms_.data() + 2 * grid};
    const Real* q = basis_.data();
    constexpr int kChunk = 1024;
    const int chunks = (grid + kChunk - 1) / kChunk;
    const Column columns[kNResp] = {columnOf(-1, x), columnOf(0, x), columnOf(1, x)};

    // Numerators of Bayes' rule, posterior times table entry; one chunk per
    // Mean.
    int flags = ShareChunks(helper, control, design_.mean.n, [&](int i) {
        for (int r = 0; r < kNResp; ++r) {
            const Column& column = columns[r];
            const Real* f = column.start[std::size_t(i)];
            for (int n = 0; n < column.block; ++n) {
                const int g = i * column.block + n;
                column.prefetch(f, n);
                s[r][g] = q[g] * f[std::size_t(n) * column.stride];
            }
        }
    });
    // The predicted answer probabilities: the same products added up in
    // grid order.
    std::array<Real, kNResp> p = {0.0L, 0.0L, 0.0L};
    for (int g = 0; g < grid; ++g)
        for (int r = 0; r < kNResp; ++r)
            p[r] = p[r] + s[r][g];

    // The conditional posteriors, and x ln x of each.
    flags |= ShareChunks(helper, control, chunks, [&](int c) {
        const int g1 = std::min(c * kChunk + kChunk, grid);
        for (int r = 0; r < kNResp; ++r) {
            const Real pr = p[r];
            for (int g = c * kChunk; g < g1; ++g) {
                const Real v = s[r][g] / pr;
                s[r][g] = v;
                t[r][g] = v > 0 ? (libraryLog ? logl(v) : LnForEntropy(v)) * v : 0.0L;
            }
        }
    });
    // The entropies: the terms subtracted in grid order.  A zero term leaves
    // the sum as it is, exactly as the skipped term of the literal loop.
    std::array<Real, kNResp> e = {0.0L, 0.0L, 0.0L};
    for (int g = 0; g < grid; ++g)
        for (int r = 0; r < kNResp; ++r)
            e[r] = e[r] - t[r][g];

    presp_[std::size_t(x)] = p;
    entropy_[std::size_t(x)] = e;
    expEntropy_[std::size_t(x)] = ExpectedEntropy(p, e);
    known_[std::size_t(x)] = 1;
    return flags;
}

bool ExactEngine::screenCandidates(std::vector<char>& candidate, bool helper)
{
    const FpuControl control{x87Control_, mxcsr_};
    if (!UsualArithmetic(control))
        return false;
    const int n = design_.x.n;
    std::vector<double> info(static_cast<std::size_t>(n));
    double bound = 0;
    // The screen's own flags (a logarithm of a tiny value, say) are no
    // error of the selection: they are dropped.
    std::fexcept_t saved;
    std::fegetexceptflag(&saved, FE_ALL_EXCEPT);
    bool valid = false;
    if (screen_) {
        const ScreenTables* tables = ScreenTablesForPFPsi();
        if (!tables)
            return false;
        exactTables_ = tables;
        ShareChunks(helper, control, kNSigma,
                    [&](int j) { ScreenSigma(*tables, basis_.data(), j, *screen_); });
        valid = ScreenFinish(*screen_, info.data());
        bound = ScreenErrorBound(*tables);
    } else if (lattice_) {
        ShareChunks(helper, control, design_.sigma.n,
                    [&](int j) { LatticeScreenSigma(*lattice_, basis_.data(), j, *latticeWork_); });
        valid = LatticeScreenFinish(*lattice_, *latticeWork_, info.data());
        bound = LatticeScreenErrorBound(*lattice_);
    }
    std::fesetexceptflag(&saved, FE_ALL_EXCEPT);
    if (!valid)
        return false;
    // Every approximate value is within the bound of the exact one (up to a
    // common constant), so the literal choice, and any stimulus tied with
    // it, lies within twice the bound of the largest information.
    const double most = *std::max_element(info.begin(), info.end());
    const double window = 2 * bound;
    for (int x = 0; x < n; ++x)
        candidate[std::size_t(x)] = info[std::size_t(x)] >= most - window ? 1 : 0;
    return true;
}

// The screen picks the candidates; each is evaluated exactly, in the literal
// operation order, and the smallest exact expected entropy wins (ties to the
// lower index), so the choice is that of SelectNextXReference.  Without the
// screen's preconditions every stimulus is a candidate.
int ExactEngine::select(bool helper)
{
    FpCheck check("TPsi::SelectNextX");
    beginSelection();
    std::vector<char> candidate(std::size_t(design_.x.n), 0);
    const bool screened = screenCandidates(candidate, helper);
    if (!screened)
        std::fill(candidate.begin(), candidate.end(), 1);
    const int candidates = static_cast<int>(std::count(candidate.begin(), candidate.end(), 1));
    if (candidates == 1) {
        // The bound rules out every other stimulus: nothing to compare.
        chosen_ = static_cast<int>(std::find(candidate.begin(), candidate.end(), 1) - candidate.begin());
        stats_ = {screened, 1, 0, 0};
        check.done();
        return chosen_;
    }

    int flags = 0;
    int best = -1;
    int exact = 0;
    Slices bestSlices;
    for (int x = 0; x < design_.x.n; ++x) {
        if (!candidate[std::size_t(x)])
            continue;
        Slices s = takeSlices();
        flags |= evaluate(x, s.get(), helper);
        ++exact;
        if (best < 0 || expEntropy_[std::size_t(x)] < expEntropy_[std::size_t(best)]) {
            if (bestSlices)
                spare_.push_back(std::move(bestSlices));
            best = x;
            bestSlices = std::move(s);
        } else {
            spare_.push_back(std::move(s));
        }
    }
    throwIfFpFlags(flags, "TPsi::SelectNextX");
    chosen_ = best;
    slices_[std::size_t(best)] = std::move(bestSlices);
    stats_ = {screened, candidates, exact, 0};
    check.done();
    return chosen_;
}

int ExactEngine::selectLiteral()
{
    FpCheck check("TPsi::SelectNextXReference");
    beginSelection();
    for (Slices& s : slices_)
        s = takeSlices();
    const Design& d = design_;
    const ModelTable& f = *table_;
    auto slice = [&](int x, int r) { return slices_[std::size_t(x)].get() + std::size_t(r + 1) * std::size_t(d.grid()); };
    auto q = [&](int i, int j, int k) { return posterior_[std::size_t(d.gridIndex(i, j, k))]; };
    auto presp = [&](int x, int r) -> Real& { return presp_[std::size_t(x)][std::size_t(r + 1)]; };
    for (int r = -1; r <= 1; ++r)
        for (int x = 0; x < d.x.n; ++x) {
            Real sum = 0.0L;
            for (int i = 0; i < d.mean.n; ++i)
                for (int j = 0; j < d.sigma.n; ++j)
                    for (int k = 0; k < d.crtrn.n; ++k)
                        sum = sum + f(r, i, j, k, x) * q(i, j, k);
            presp(x, r) = sum;
        }
    for (int i = 0; i < d.mean.n; ++i)
        for (int j = 0; j < d.sigma.n; ++j)
            for (int k = 0; k < d.crtrn.n; ++k)
                for (int x = 0; x < d.x.n; ++x)
                    for (int r = -1; r <= 1; ++r)
                        slice(x, r)[d.gridIndex(i, j, k)] = (q(i, j, k) * f(r, i, j, k, x)) / presp(x, r);
    for (int x = 0; x < d.x.n; ++x)
        for (int r = -1; r <= 1; ++r) {
            Real sum = 0.0L;
            const Real* s = slice(x, r);
            for (int i = 0; i < d.mean.n; ++i)
                for (int j = 0; j < d.sigma.n; ++j)
                    for (int k = 0; k < d.crtrn.n; ++k)
                        sum = sum - XLnX(s[d.gridIndex(i, j, k)]);
            entropy_[std::size_t(x)][std::size_t(r + 1)] = sum;
        }
    for (std::size_t x = 0; x < expEntropy_.size(); ++x)
        expEntropy_[x] = ExpectedEntropy(presp_[x], entropy_[x]);
    chosen_ = LowestMinimumIndex(expEntropy_.data(), d.x.n);
    std::fill(known_.begin(), known_.end(), 1);
    stats_ = {false, d.x.n, d.x.n, 0};
    check.done();
    return chosen_;
}

void ExactEngine::update(int x, int r)
{
    const Real* from = nullptr;
    if (selected_ && !slices_[std::size_t(x)]) {
        // Only the slice of the given answer, the same bits as the full
        // evaluation would give.
        conditionalPosterior(x, r, updated_.data());
        from = updated_.data();
    } else {
        from = slice(x, r);
    }
    std::memcpy(posterior_.data(), from, sizeof(Real) * posterior_.size());
}

} // namespace psi
