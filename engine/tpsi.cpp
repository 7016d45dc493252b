#include "engine/tpsi.h"

#include "engine/fastlog.h"
#include "engine/general.h"
#include "model/fpcheck.h"
#include "engine/screen.h"

#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace psi {

namespace {

void checkIndex(const char* what, int value, int lo, int hi)
{
    if (value < lo || value > hi)
        throw std::out_of_range(std::string("TPsi: ") + what + " = " + std::to_string(value)
                                + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
}

// The floating-point control of a thread: the x87 control word (precision,
// rounding, exception masks) and the SSE control and status register.
struct FpuControl {
    unsigned short x87;
    unsigned mxcsr;
};

constexpr unsigned kMxcsrControl = ~0x3Fu;  // all but the sticky flags

FpuControl currentControl()
{
    FpuControl c{};
    __asm__ volatile("fnstcw %0" : "=m"(c.x87));
    c.mxcsr = _mm_getcsr();
    return c;
}

void loadControl(const FpuControl& c)
{
    __asm__ volatile("fldcw %0" : : "m"(c.x87));
    _mm_setcsr(c.mxcsr & kMxcsrControl);
}

// The floating-point control of the last selection, in place for a scope in
// case the caller has changed it since.
class SelectionControl {
public:
    explicit SelectionControl(const FpuControl& then) : now_(currentControl())
    {
        restore_ = now_.x87 != then.x87 || (now_.mxcsr & kMxcsrControl) != (then.mxcsr & kMxcsrControl);
        if (restore_)
            loadControl(then);
    }
    ~SelectionControl()
    {
        if (restore_)
            loadControl(now_);
    }
    SelectionControl(const SelectionControl&) = delete;
    SelectionControl& operator=(const SelectionControl&) = delete;

private:
    FpuControl now_;
    bool restore_ = false;
};

// 64-bit precision and rounding to nearest, in the x87 unit and in SSE: the
// arithmetic the screen's error bound is derived for.
bool usualArithmetic(const FpuControl& c) { return (c.x87 & 0x0F00) == 0x0300 && (c.mxcsr & 0x6000) == 0; }

// Work handed to the helper thread: a loop over chunks, run with the
// caller's floating-point control; `flags` receives the trapped flags it
// raised.
struct HelperJob {
    void (*run)(void*);
    void* loop;
    FpuControl control;
    int flags = 0;
};

// One helper thread for the process, started on first use and then kept, so
// a choice costs no thread start.  The caller posts a job and works on the
// same chunks itself.  If the helper has not taken the job by the time the
// caller has done every chunk (its core busy with other work), the caller
// withdraws it instead of waiting for the helper to be scheduled.  One job at
// a time: a caller that finds the helper busy does its chunks alone.
class Helper {
public:
    // Null if no thread could be started.
    static Helper* instance()
    {
        static Helper* const helper = start();
        return helper;
    }

    bool post(HelperJob& job)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (job_)
                return false;
            job_ = &job;
            taken_ = false;
        }
        wake_.notify_one();
        return true;
    }

    // After the caller's own loop: withdraws the job if the helper has not
    // taken it, else waits until the helper is done with it.
    void finish(HelperJob& job)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (job_ == &job && !taken_) {
            job_ = nullptr;
            return;
        }
        done_.wait(lock, [&] { return job_ != &job; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    HelperJob* job_ = nullptr;
    bool taken_ = false;

    // Never destroyed: the thread waits for work until the process ends.
    static Helper* start()
    {
        auto* helper = new Helper;
        try {
            std::thread([helper] { helper->serve(); }).detach();
        } catch (const std::system_error&) {
            delete helper;
            return nullptr;
        }
        return helper;
    }

    void serve()
    {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return job_ && !taken_; });
            HelperJob* job = job_;
            taken_ = true;
            lock.unlock();
            loadControl(job->control);
            std::feclearexcept(FE_ALL_EXCEPT);
            job->run(job->loop);
            job->flags = std::fetestexcept(kTrappedFlags);
            lock.lock();
            job_ = nullptr;
            done_.notify_all();
        }
    }
};

// Runs task(c) for c = 0..count-1 on the calling thread and, if `helper`,
// on the helper thread as well; both take the next chunk from a common
// counter, so a core slowed down by other work simply does fewer chunks.
// The chunks are blocks of grid points (Sigma rows for the screen), not
// stimuli: the exact work is mostly one stimulus, which both cores share.
// Every value is computed the same on either thread and every sum is added
// up by the calling thread in a fixed order, so the split never shows in a
// result.  Returns the trapped flags the helper raised.
//
// The helper runs with `control`, the calling thread's floating-point
// control: the bits of each product, quotient and logarithm depend on the
// x87 precision and rounding, and another thread's settings need not be the
// caller's (Linux copies them from the creating thread, Windows starts
// every thread at 53-bit precision).  Chunks computed with other settings
// would no longer match the literal loops.
template <class Task>
int shareChunks(bool helper, const FpuControl& control, int count, const Task& task)
{
    std::atomic<int> next{0};
    auto loop = [&] {
        for (int c = next.fetch_add(1); c < count; c = next.fetch_add(1))
            task(c);
    };
    using Loop = decltype(loop);
    HelperJob job{[](void* l) { (*static_cast<Loop*>(l))(); }, &loop, control};
    Helper* const h = helper ? Helper::instance() : nullptr;
    const bool posted = h && h->post(job);
    loop();  // cannot throw: plain arithmetic only
    if (posted)
        h->finish(job);
    return job.flags;
}

} // namespace

// Zeroed byte by byte, so that the six unused bytes of each stored value are
// zero in every slice and in the posterior copied from it.
TPsi::Slices TPsi::newSlices() const
{
    const std::size_t n = std::size_t(kNResp) * std::size_t(design_.cells());
    Slices s = std::make_unique_for_overwrite<Real[]>(n);
    std::memset(static_cast<void*>(s.get()), 0, n * sizeof(Real));
    return s;
}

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

TPsi::TPsi(const Design& design)
    // The table every engine reads: filled once for the process, here at the
    // latest, so no caller has to remember it.  The general path keeps its
    // posterior and the selection's copy itself (posterior_ is made when
    // first read).
    : design_(design), table_(&FilledTable(design)), posterior_(design.general() ? 0 : std::size_t(design.cells())),
      prior_(std::size_t(design.cells())), trials_(std::size_t(design.trialsPerSeries) + 1),
      presp_(std::size_t(design.x.n)), entropy_(std::size_t(design.x.n)), expEntropy_(std::size_t(design.x.n)),
      known_(std::size_t(design.x.n)), slices_(std::size_t(design.x.n)), spare_(),
      basis_(posterior_.size()), updated_(std::size_t(design.cells()))
{
    if (design_.general()) {
        general_ = std::make_unique<GeneralChoice>(design_, *table_);
        generalPosterior_ = std::make_unique<GeneralPosterior>(design_, *table_);
    } else if (design_.isDefaultModel()) {
        screen_ = std::make_unique<ScreenWork>();
    } else if ((lattice_ = LatticeScreenFor(*table_))) {
        latticeWork_ = std::make_unique<LatticeScreenWork>(design_);
    }
    // Into the zeroed vectors, value by value (the unused bytes stay zero).
    const std::vector<Real> prior = PriorOf(design_);
    std::copy(prior.begin(), prior.end(), prior_.begin());
    if (generalPosterior_) {
        generalPosterior_->assign(prior_.data());
        posteriorBehind_ = true;
    } else {
        std::copy(prior.begin(), prior.end(), posterior_.begin());
    }
    spare_.reserve(std::size_t(design_.x.n) + 1);
    // Zeroed byte by byte, as the slices are (see newSlices).
    std::memset(static_cast<void*>(updated_.data()), 0, sizeof(Real) * updated_.size());
}

TPsi::~TPsi() = default;

const std::vector<Real>& TPsi::Posterior() const
{
    if (posteriorBehind_) {
        if (posterior_.empty()) {
            posterior_.resize(std::size_t(design_.cells()));
            std::memset(static_cast<void*>(posterior_.data()), 0, sizeof(Real) * posterior_.size());  // the unused bytes too
        }
        generalPosterior_->widen(posterior_.data());
        posteriorBehind_ = false;
    }
    return posterior_;
}

void TPsi::catchUpGeneral()
{
    if (generalBehind_) {
        generalPosterior_->assign(posterior_.data());
        generalBehind_ = false;
        posteriorBehind_ = true;
    }
}

TPsi::Slices TPsi::takeSlices() const
{
    if (spare_.empty())
        return newSlices();
    Slices s = std::move(spare_.back());
    spare_.pop_back();
    return s;
}

Real TPsi::PResp(int r, int x) const
{
    checkIndex("ir", r, -1, 1);
    checkIndex("ix", x, 0, design_.x.n - 1);
    ensureKnown(x);
    return presp_[std::size_t(x)][std::size_t(r + 1)];
}

Real TPsi::PPost(int i, int j, int k, int x, int r) const
{
    checkIndex("i", i, 0, design_.mean.n - 1);
    checkIndex("j", j, 0, design_.sigma.n - 1);
    checkIndex("k", k, 0, design_.crtrn.n - 1);
    return PPostSlice(x, r)[design_.gridIndex(i, j, k)];
}

const Real* TPsi::PPostSlice(int x, int r) const
{
    checkIndex("ix", x, 0, design_.x.n - 1);
    checkIndex("ir", r, -1, 1);
    if (!selected_)
        return updated_.data();  // zeros: nothing is written there before a selection
    if (!slices_[std::size_t(x)]) {
        Slices s = takeSlices();
        evaluateLater(x, s.get());
        slices_[std::size_t(x)] = std::move(s);
    }
    return slices_[std::size_t(x)].get() + std::size_t(r + 1) * std::size_t(design_.cells());
}

Real TPsi::Entropy(int x, int r) const
{
    checkIndex("ix", x, 0, design_.x.n - 1);
    checkIndex("ir", r, -1, 1);
    ensureKnown(x);
    return entropy_[std::size_t(x)][std::size_t(r + 1)];
}

Real TPsi::ExpEntropy(int x) const
{
    checkIndex("ix", x, 0, design_.x.n - 1);
    ensureKnown(x);
    return expEntropy_[std::size_t(x)];
}

const TTrialRec& TPsi::Trial(int n) const
{
    checkIndex("trial number", n, 1, design_.trialsPerSeries);
    return trials_[std::size_t(n)];
}

void TPsi::ensureKnown(int x) const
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

void TPsi::evaluateLater(int x, Real* slices) const
{
    FpCheck check("TPsi (exact values of a stimulus)");
    int flags = 0;
    {
        const SelectionControl control({x87Control_, mxcsr_});
        if (general_) {
            // The values are known from the selection; only the slices.
            for (int r = -1; r <= 1; ++r)
                generalPosterior_->conditional(x, r, slices + std::size_t(r + 1) * std::size_t(design_.cells()));
        } else {
            // On this thread alone: a few milliseconds, and no thread to wait
            // for on a busy machine when a caller asks for many stimuli in a row.
            flags = evaluate(x, slices, false);
        }
    }
    ++stats_.onRequest;
    throwIfFpFlags(flags, "TPsi (exact values of a stimulus)");
    check.done();
}

TPsi::Column TPsi::columnOf(int r, int x) const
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
void TPsi::conditionalPosterior(int x, int r, Real* out) const
{
    if (general_) {
        const SelectionControl control({x87Control_, mxcsr_});
        generalPosterior_->conditional(x, r, out);
        return;
    }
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

void TPsi::beginSelection()
{
    for (Slices& s : slices_)
        if (s)
            spare_.push_back(std::move(s));
    while (spare_.size() > 2)
        spare_.pop_back();
    std::fill(known_.begin(), known_.end(), 0);
    exactTables_ = nullptr;
    if (generalPosterior_) {
        catchUpGeneral();
        generalPosterior_->select();
    } else {
        std::memcpy(basis_.data(), posterior_.data(), sizeof(Real) * posterior_.size());
    }
    const FpuControl control = currentControl();
    x87Control_ = control.x87;
    mxcsr_ = control.mxcsr;
    selected_ = true;
}

int TPsi::evaluate(int x, Real* out, bool helper) const
{
    const int grid = design_.grid();
    if (terms_.empty())
        terms_.resize(std::size_t(kNResp) * std::size_t(grid));
    const FpuControl control{x87Control_, mxcsr_};
    // glibc's logl itself unless the arithmetic is the usual one, for which
    // LnForEntropy is checked to give the same bits.
    const bool libraryLog = !usualArithmetic(control);
    Real* const s[kNResp] = {out, out + grid, out + 2 * grid};
    Real* const t[kNResp] = {terms_.data(), terms_.data() + grid, terms_.data() + 2 * grid};
    const Real* q = basis_.data();
    constexpr int kChunk = 1024;
    const int chunks = (grid + kChunk - 1) / kChunk;
    const Column columns[kNResp] = {columnOf(-1, x), columnOf(0, x), columnOf(1, x)};

    // Numerators of Bayes' rule, posterior times table entry; one chunk per
    // Mean.
    int flags = shareChunks(helper, control, design_.mean.n, [&](int i) {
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
    flags |= shareChunks(helper, control, chunks, [&](int c) {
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

bool TPsi::screenCandidates(std::vector<char>& candidate)
{
    const FpuControl control{x87Control_, mxcsr_};
    if (!usualArithmetic(control))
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
        shareChunks(UseHelperThread, control, kNSigma,
                    [&](int j) { ScreenSigma(*tables, basis_.data(), j, *screen_); });
        valid = ScreenFinish(*screen_, info.data());
        bound = ScreenErrorBound(*tables);
    } else if (lattice_) {
        shareChunks(UseHelperThread, control, design_.sigma.n,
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

// The general path's choice (engine/general.h): every stimulus's values in
// double precision, the smallest expected entropy up to the tie rule.
void TPsi::selectGeneral()
{
    FpCheck check("TPsi::SelectNextX");
    beginSelection();
    general_->begin(generalPosterior_->basis());
    const int n = design_.x.n;
    std::vector<GeneralValues> values(static_cast<std::size_t>(n));
    // Each stimulus wholly on one thread: the split never shows.  A few
    // stimuli to a chunk, which read the posterior once between them.
    constexpr int kGroup = 4;
    const int flags = shareChunks(UseHelperThread, {x87Control_, mxcsr_}, (n + kGroup - 1) / kGroup, [&](int c) {
        const int x0 = c * kGroup, count = std::min(kGroup, n - x0);
        thread_local std::vector<double> bins;
        bins.resize(std::size_t(count) * std::size_t(general_->stride()));
        general_->evaluate(x0, count, bins.data(), values.data() + x0);
    });
    throwIfFpFlags(flags, "TPsi::SelectNextX");
    std::vector<double> expected(static_cast<std::size_t>(n));
    for (int x = 0; x < n; ++x) {
        const GeneralValues& v = values[std::size_t(x)];
        expected[std::size_t(x)] = v.expected;
        for (int r = 0; r < kNResp; ++r) {
            presp_[std::size_t(x)][std::size_t(r)] = v.presp[std::size_t(r)];
            entropy_[std::size_t(x)][std::size_t(r)] = v.entropy[std::size_t(r)];
        }
        expEntropy_[std::size_t(x)] = v.expected;
        known_[std::size_t(x)] = 1;
    }
    ix_ = chosen_ = TiedMinimumIndex(expected.data(), n);
    stats_ = {false, n, n, 0};
    check.done();
}

// The screen picks the candidates; each is evaluated exactly, in the literal
// operation order, and the smallest exact expected entropy wins (ties to the
// lower index), so the choice is that of SelectNextXReference.  Without the
// screen's preconditions every stimulus is a candidate.
void TPsi::SelectNextX()
{
    if (general_) {
        selectGeneral();
        return;
    }
    FpCheck check("TPsi::SelectNextX");
    beginSelection();
    std::vector<char> candidate(std::size_t(design_.x.n), 0);
    const bool screened = screenCandidates(candidate);
    if (!screened)
        std::fill(candidate.begin(), candidate.end(), 1);
    const int candidates = static_cast<int>(std::count(candidate.begin(), candidate.end(), 1));
    if (candidates == 1) {
        // The bound rules out every other stimulus: nothing to compare.
        ix_ = chosen_ = static_cast<int>(std::find(candidate.begin(), candidate.end(), 1) - candidate.begin());
        stats_ = {screened, 1, 0, 0};
        check.done();
        return;
    }

    int flags = 0;
    int best = -1;
    int exact = 0;
    Slices bestSlices;
    for (int x = 0; x < design_.x.n; ++x) {
        if (!candidate[std::size_t(x)])
            continue;
        Slices s = takeSlices();
        flags |= evaluate(x, s.get(), UseHelperThread);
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
    ix_ = chosen_ = best;
    slices_[std::size_t(best)] = std::move(bestSlices);
    stats_ = {screened, candidates, exact, 0};
    check.done();
}

void TPsi::computeExpectedAndChoose()
{
    for (std::size_t x = 0; x < expEntropy_.size(); ++x)
        expEntropy_[x] = ExpectedEntropy(presp_[x], entropy_[x]);
    ix_ = LowestMinimumIndex(expEntropy_.data(), design_.x.n);
}

void TPsi::SelectNextXReference()
{
    if (general_) {
        selectGeneral();
        return;
    }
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
    computeExpectedAndChoose();
    chosen_ = ix_;
    std::fill(known_.begin(), known_.end(), 1);
    stats_ = {false, d.x.n, d.x.n, 0};
    check.done();
}

void TPsi::UpdatePosterior(int answer)
{
    // Everything is checked (and the new posterior computed) before anything
    // changes, so a failed update leaves the engine exactly as it was.
    checkIndex("NTrial + 1", nTrial_ + 1, 1, design_.trialsPerSeries);
    checkIndex("ix", ix_, 0, design_.x.n - 1);
    checkIndex("ir", answer, -1, 1);
    const Real* slice = nullptr;
    if (generalPosterior_) {
        // From the current posterior, in double precision; it takes that
        // posterior's place itself, so there is nothing to copy.
        catchUpGeneral();
        generalPosterior_->update(ix_, answer);
        posteriorBehind_ = true;
    } else if (selected_ && !slices_[std::size_t(ix_)]) {
        // Only the slice of the given answer, the same bits as the full
        // evaluation would give.
        conditionalPosterior(ix_, answer, updated_.data());
        slice = updated_.data();
    } else {
        slice = PPostSlice(ix_, answer);
    }
    ++nTrial_;
    ir_ = answer;
    trials_[std::size_t(nTrial_)] = TTrialRec{ix_, answer};
    if (slice)
        std::memcpy(posterior_.data(), slice, sizeof(Real) * posterior_.size());
}

} // namespace psi
