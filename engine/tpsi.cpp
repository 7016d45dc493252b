#include "engine/tpsi.h"

#include "engine/fastlog.h"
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

Real* flat(GridArray& a) { return &a[0][0][0]; }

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
TPsi::Slices TPsi::newSlices()
{
    constexpr std::size_t n = std::size_t(kNResp) * kGrid;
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

TPsi::TPsi() : spare_(), basis_(kGrid), updated_(kGrid), screen_(std::make_unique<ScreenWork>())
{
    // The table every engine reads: filled once for the process, here at the
    // latest, so no caller has to remember it.
    FilledPFPsi();
    const Real uniform = UniformPriorValue();
    for (int i = 0; i < kNMean; ++i)
        for (int j = 0; j < kNSigma; ++j)
            for (int k = 0; k < kNCrtrn; ++k) {
                posterior_[i][j][k] = uniform;
                prior_[i][j][k] = uniform;
            }
    spare_.reserve(kNX + 1);
    // Zeroed byte by byte, as the slices are (see newSlices).
    std::memset(static_cast<void*>(updated_.data()), 0, sizeof(Real) * kGrid);
}

TPsi::~TPsi() = default;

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
    checkIndex("ix", x, 0, kNX - 1);
    ensureKnown(x);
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
    if (!selected_) {
        static const std::vector<Real> zeros(kGrid, 0.0L);
        return zeros.data();
    }
    if (!slices_[std::size_t(x)]) {
        Slices s = takeSlices();
        evaluateLater(x, s.get());
        slices_[std::size_t(x)] = std::move(s);
    }
    return slices_[std::size_t(x)].get() + std::size_t(r + 1) * kGrid;
}

Real TPsi::Entropy(int x, int r) const
{
    checkIndex("ix", x, 0, kNX - 1);
    checkIndex("ir", r, -1, 1);
    ensureKnown(x);
    return entropy_[x][r + 1];
}

Real TPsi::ExpEntropy(int x) const
{
    checkIndex("ix", x, 0, kNX - 1);
    ensureKnown(x);
    return expEntropy_[x];
}

const TTrialRec& TPsi::Trial(int n) const
{
    checkIndex("trial number", n, 1, kTrialsPerSeries);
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
        // On this thread alone: a few milliseconds, and no thread to wait for
        // on a busy machine when a caller asks for many stimuli in a row.
        flags = evaluate(x, slices, false);
    }
    ++stats_.onRequest;
    throwIfFpFlags(flags, "TPsi (exact values of a stimulus)");
    check.done();
}

TPsi::Column TPsi::columnOf(int r, int x) const
{
    Column c;
    if (exactTables_) {
        for (int i = 0; i < kNMean; ++i)
            c.start[i] = ExactEntries(*exactTables_, r, x - i);
        c.stride = 1;
    } else {
        for (int i = 0; i < kNMean; ++i)
            c.start[i] = PFPsi.row(r, i * kMeanBlock) + x;
        c.stride = kNX;
    }
    return c;
}

// The slice of one answer alone, in the operations of evaluate: the
// products, their sum in grid order, the quotients.  No logarithm.
void TPsi::conditionalPosterior(int x, int r, Real* out) const
{
    FpCheck check("TPsi::UpdatePosterior");
    {
        const SelectionControl control({x87Control_, mxcsr_});
        const Real* q = basis_.data();
        const Column column = columnOf(r, x);
        Real p = 0.0L;
        for (int i = 0; i < kNMean; ++i) {
            const Real* f = column.start[i];
            for (int n = 0; n < kMeanBlock; ++n) {
                const int g = i * kMeanBlock + n;
                column.prefetch(f, n);
                const Real v = q[g] * f[std::size_t(n) * column.stride];
                out[g] = v;
                p = p + v;
            }
        }
        for (int g = 0; g < kGrid; ++g)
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
    known_.fill(false);
    exactTables_ = nullptr;
    std::memcpy(basis_.data(), flat(posterior_), sizeof(Real) * kGrid);
    const FpuControl control = currentControl();
    x87Control_ = control.x87;
    mxcsr_ = control.mxcsr;
    selected_ = true;
}

int TPsi::evaluate(int x, Real* out, bool helper) const
{
    if (terms_.empty())
        terms_.resize(std::size_t(kNResp) * kGrid);
    const FpuControl control{x87Control_, mxcsr_};
    // glibc's logl itself unless the arithmetic is the usual one, for which
    // LnForEntropy is checked to give the same bits.
    const bool libraryLog = !usualArithmetic(control);
    Real* const s[kNResp] = {out, out + kGrid, out + 2 * kGrid};
    Real* const t[kNResp] = {terms_.data(), terms_.data() + kGrid, terms_.data() + 2 * kGrid};
    const Real* q = basis_.data();
    constexpr int kChunk = 1024;
    constexpr int kChunks = (kGrid + kChunk - 1) / kChunk;
    const Column columns[kNResp] = {columnOf(-1, x), columnOf(0, x), columnOf(1, x)};

    // Numerators of Bayes' rule, posterior times table entry; one chunk per
    // Mean.
    int flags = shareChunks(helper, control, kNMean, [&](int i) {
        for (int r = 0; r < kNResp; ++r) {
            const Column& column = columns[r];
            const Real* f = column.start[i];
            for (int n = 0; n < kMeanBlock; ++n) {
                const int g = i * kMeanBlock + n;
                column.prefetch(f, n);
                s[r][g] = q[g] * f[std::size_t(n) * column.stride];
            }
        }
    });
    // The predicted answer probabilities: the same products added up in
    // grid order.
    Real p[kNResp] = {0.0L, 0.0L, 0.0L};
    for (int g = 0; g < kGrid; ++g)
        for (int r = 0; r < kNResp; ++r)
            p[r] = p[r] + s[r][g];

    // The conditional posteriors, and x ln x of each.
    flags |= shareChunks(helper, control, kChunks, [&](int c) {
        const int g1 = std::min(c * kChunk + kChunk, kGrid);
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
    Real e[kNResp] = {0.0L, 0.0L, 0.0L};
    for (int g = 0; g < kGrid; ++g)
        for (int r = 0; r < kNResp; ++r)
            e[r] = e[r] - t[r][g];

    for (int r = 0; r < kNResp; ++r) {
        presp_[r][x] = p[r];
        entropy_[x][r] = e[r];
    }
    expEntropy_[x] = ExpectedEntropy(p, e);
    known_[std::size_t(x)] = true;
    return flags;
}

bool TPsi::screenCandidates(std::array<bool, kNX>& candidate)
{
    const FpuControl control{x87Control_, mxcsr_};
    if (!usualArithmetic(control))
        return false;
    const ScreenTables* tables = ScreenTablesForPFPsi();
    if (!tables)
        return false;
    exactTables_ = tables;
    // The screen's own flags (a logarithm of a tiny value, say) are no
    // error of the selection: they are dropped.
    std::fexcept_t saved;
    std::fegetexceptflag(&saved, FE_ALL_EXCEPT);
    shareChunks(UseHelperThread, control, kNSigma,
                [&](int j) { ScreenSigma(*tables, basis_.data(), j, *screen_); });
    double info[kNX];
    const bool valid = ScreenFinish(*screen_, info);
    std::fesetexceptflag(&saved, FE_ALL_EXCEPT);
    if (!valid)
        return false;
    // Every approximate value is within the bound of the exact one (up to a
    // common constant), so the literal choice, and any stimulus tied with
    // it, lies within twice the bound of the largest information.
    const double most = *std::max_element(info, info + kNX);
    const double window = 2 * ScreenErrorBound(*tables);
    for (int x = 0; x < kNX; ++x)
        candidate[std::size_t(x)] = info[x] >= most - window;
    return true;
}

// The screen picks the candidates; each is evaluated exactly, in the literal
// operation order, and the smallest exact expected entropy wins (ties to the
// lower index), so the choice is that of SelectNextXReference.  Without the
// screen's preconditions every stimulus is a candidate.
void TPsi::SelectNextX()
{
    FpCheck check("TPsi::SelectNextX");
    beginSelection();
    std::array<bool, kNX> candidate{};
    const bool screened = screenCandidates(candidate);
    if (!screened)
        candidate.fill(true);
    const int candidates = static_cast<int>(std::count(candidate.begin(), candidate.end(), true));
    if (candidates == 1) {
        // The bound rules out every other stimulus: nothing to compare.
        ix_ = chosen_ = static_cast<int>(std::find(candidate.begin(), candidate.end(), true) - candidate.begin());
        stats_ = {screened, 1, 0, 0};
        check.done();
        return;
    }

    int flags = 0;
    int best = -1;
    int exact = 0;
    Slices bestSlices;
    for (int x = 0; x < kNX; ++x) {
        if (!candidate[std::size_t(x)])
            continue;
        Slices s = takeSlices();
        flags |= evaluate(x, s.get(), UseHelperThread);
        ++exact;
        if (best < 0 || expEntropy_[x] < expEntropy_[best]) {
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
    for (int x = 0; x < kNX; ++x) {
        const Real p[kNResp] = {presp_[0][x], presp_[1][x], presp_[2][x]};
        expEntropy_[x] = ExpectedEntropy(p, entropy_[x]);
    }
    ix_ = LowestMinimumIndex(expEntropy_, kNX);
}

void TPsi::SelectNextXReference()
{
    FpCheck check("TPsi::SelectNextXReference");
    beginSelection();
    for (Slices& s : slices_)
        s = takeSlices();
    auto slice = [&](int x, int r) { return slices_[std::size_t(x)].get() + std::size_t(r + 1) * kGrid; };
    for (int r = -1; r <= 1; ++r)
        for (int x = 0; x < kNX; ++x) {
            Real sum = 0.0L;
            for (int i = 0; i < kNMean; ++i)
                for (int j = 0; j < kNSigma; ++j)
                    for (int k = 0; k < kNCrtrn; ++k)
                        sum = sum + PFPsi(r, i, j, k, x) * posterior_[i][j][k];
            presp_[r + 1][x] = sum;
        }
    for (int i = 0; i < kNMean; ++i)
        for (int j = 0; j < kNSigma; ++j)
            for (int k = 0; k < kNCrtrn; ++k)
                for (int x = 0; x < kNX; ++x)
                    for (int r = -1; r <= 1; ++r)
                        slice(x, r)[gridIndex(i, j, k)] =
                            (posterior_[i][j][k] * PFPsi(r, i, j, k, x)) / presp_[r + 1][x];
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
    chosen_ = ix_;
    known_.fill(true);
    stats_ = {false, kNX, kNX, 0};
    check.done();
}

void TPsi::UpdatePosterior(int answer)
{
    // Everything is checked (and the new posterior computed) before anything
    // changes, so a failed update leaves the engine exactly as it was.
    checkIndex("NTrial + 1", nTrial_ + 1, 1, kTrialsPerSeries);
    checkIndex("ix", ix_, 0, kNX - 1);
    checkIndex("ir", answer, -1, 1);
    const Real* slice = nullptr;
    if (selected_ && !slices_[std::size_t(ix_)]) {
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
    std::memcpy(flat(posterior_), slice, sizeof(Real) * kGrid);
}

} // namespace psi
