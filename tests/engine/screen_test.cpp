// The screened stimulus choice: the same choice as the literal loops over
// whole simulated runs, the fallback to the full exact evaluation when the
// screen's preconditions fail, and the screen's observed error against its
// proven bound.
#include "model/model.h"
#include "engine/screen.h"
#include "session/series.h"
#include "engine/tpsi.h"
#include "engine/tpsistate.h"
#include "tests/engine/kernelvariants.h"

#include <gtest/gtest.h>

#include <fpu_control.h>

#include <algorithm>
#include <array>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

using psi::Real;
using psi::TPsi;

namespace {

bool sameBits(Real a, Real b) { return std::memcmp(&a, &b, 10) == 0; }

void expectSameSelection(const TPsi& fast, const TPsi& literal)
{
    ASSERT_EQ(fast.X(), literal.X());
    for (int x = 0; x < psi::kNX; ++x) {
        ASSERT_TRUE(sameBits(fast.ExpEntropy(x), literal.ExpEntropy(x))) << "ExpEntropy " << x;
        for (int r = -1; r <= 1; ++r) {
            ASSERT_TRUE(sameBits(fast.PResp(r, x), literal.PResp(r, x))) << "PResp " << r << ' ' << x;
            ASSERT_TRUE(sameBits(fast.Entropy(x, r), literal.Entropy(x, r))) << "Entropy " << x << ' ' << r;
            const Real* a = fast.PPostSlice(x, r);
            const Real* b = literal.PPostSlice(x, r);
            for (int g = 0; g < psi::kGrid; ++g)
                ASSERT_TRUE(sameBits(a[g], b[g])) << "PPost " << x << ' ' << r << " at " << g;
        }
    }
}

// Expected entropies, up to a constant, from the identity
//     ExpEntropy(x) = sum_r P_r ln P_r + sum_g q_g h_g(x) - sum_g s_g(x) q_g ln q_g
// with h = -sum_r f ln f and s = sum_r f, which is 1 to within 1e-18 and
// taken as 1, so the last sum is the same for every stimulus.  The table
// entries depend on Mean and stimulus only through d = ix - i (checked here
// entry by entry), so f and h are kept per (Sigma, Criterion, d).  In 80-bit
// arithmetic: independent of the engine and of the double-precision screen,
// with one logarithm per grid point.  By the analysis of screen-bound.md
// (part A, and the same steps for these sums) it lies within 2e-13 of the
// literal loops.
class Oracle {
public:
    Oracle() : f_(std::size_t(4) * psi::kNSigma * psi::kNCrtrn * kNd)
    {
        for (int j = 0; j < psi::kNSigma; ++j)
            for (int k = 0; k < psi::kNCrtrn; ++k)
                for (int d = -30; d <= 30; ++d) {
                    const int i = d < 0 ? -d : 0;
                    Real h = 0;
                    for (int r = 0; r < 3; ++r) {
                        const Real f = psi::PFPsi(r - 1, i, j, k, i + d);
                        at(r, j, k, d) = f;
                        h -= psi::XLnX(f);
                    }
                    at(3, j, k, d) = h;
                }
        for (int r = 0; r < 3; ++r)
            for (int i = 0; i < psi::kNMean; ++i)
                for (int j = 0; j < psi::kNSigma; ++j)
                    for (int k = 0; k < psi::kNCrtrn; ++k)
                        for (int x = 0; x < psi::kNX; ++x)
                            if (psi::PFPsi(r - 1, i, j, k, x) != at(r, j, k, x - i))
                                throw std::logic_error("PFPsi depends on more than ix - i");
    }

    std::array<Real, psi::kNX> expEntropies(const Real* q) const
    {
        Real p[3][psi::kNX] = {}, t[psi::kNX] = {}, entropy = 0;
        for (int i = 0; i < psi::kNMean; ++i)
            for (int j = 0; j < psi::kNSigma; ++j)
                for (int k = 0; k < psi::kNCrtrn; ++k) {
                    const Real qg = q[psi::gridIndex(i, j, k)];
                    if (qg == 0)
                        continue;
                    entropy -= psi::XLnX(qg);
                    const Real* f[4] = {&at(0, j, k, -i), &at(1, j, k, -i), &at(2, j, k, -i), &at(3, j, k, -i)};
                    for (int x = 0; x < psi::kNX; ++x) {
                        p[0][x] += f[0][x] * qg;
                        p[1][x] += f[1][x] * qg;
                        p[2][x] += f[2][x] * qg;
                        t[x] += f[3][x] * qg;
                    }
                }
        std::array<Real, psi::kNX> e{};
        for (int x = 0; x < psi::kNX; ++x)
            e[std::size_t(x)] = entropy + psi::XLnX(p[0][x]) + psi::XLnX(p[1][x]) + psi::XLnX(p[2][x]) + t[x];
        return e;
    }

private:
    static constexpr int kNd = 61;  // d = -30..30
    std::vector<Real> f_;           // [answer -1, 0, +1 or h][j][k][d + 30]
    Real& at(int r, int j, int k, int d)
    {
        return f_[((std::size_t(r) * psi::kNSigma + std::size_t(j)) * psi::kNCrtrn + std::size_t(k)) * kNd
                  + std::size_t(d + 30)];
    }
    const Real& at(int r, int j, int k, int d) const { return const_cast<Oracle*>(this)->at(r, j, k, d); }
};

class ScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { psi::EnsurePFPsi(); }
};

// The screened choice against the literal loops and the oracle, on every
// build of the screens' kernels.
class ScreenOnEveryKernel : public kernels::OnEveryVariant {
protected:
    static void SetUpTestSuite() { psi::EnsurePFPsi(); }
};

// Restores the floating-point control of the thread at the end of a scope.
class FpuGuard {
public:
    FpuGuard()
    {
        _FPU_GETCW(x87_);
        round_ = std::fegetround();
    }
    ~FpuGuard()
    {
        std::fesetround(round_);
        _FPU_SETCW(x87_);
    }
    FpuGuard(const FpuGuard&) = delete;
    FpuGuard& operator=(const FpuGuard&) = delete;

private:
    fpu_control_t x87_;
    int round_;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

} // namespace

TEST_P(ScreenOnEveryKernel, ChoicesOfSimulatedRunsAreTheLiteralOnes)
{
    // Whole two-series runs: the corners of the grid, its edges, observers
    // off the grid (beyond it as well), and typical ones.
    const psi::Observer observers[] = {
        {170, 0.5L, 1}, {170, 0.5L, 21}, {170, 25.5L, 1}, {170, 25.5L, 21},
        {230, 0.5L, 1}, {230, 0.5L, 21}, {230, 25.5L, 1}, {230, 25.5L, 21},
        {200, 0.5L, 1}, {200, 25.5L, 21}, {170, 12, 10}, {230, 3, 2}, {200, 6, 21}, {200, 25.5L, 1},
        {185.3L, 3.7L, 2.4L}, {212.9L, 11.1L, 7.6L}, {199.1L, 1.3L, 12.2L}, {163, 2, 3},
        {238.5L, 30, 24}, {201.7L, 0.3L, 0.6L}, {176.4L, 17.8L, 15.3L}, {223.1L, 8.8L, 4.4L},
        {204, 6, 5}, {190, 12, 10}, {200, 2, 2}, {195.5L, 4.5L, 3.5L},
    };
    // A sanitized build runs about a quarter of them.
    const int runs = kSanitized ? 7 : static_cast<int>(std::size(observers));

    const Oracle oracle;
    auto literal = std::make_unique<TPsi>();
    int choices = 0, screened = 0, exactStimuli = 0, nearTies = 0, literalRuns = 0;
    Real oracleError = 0;

    // Checks the choice just made by `engine` against every other stimulus.
    auto check = [&](TPsi& engine) {
        ++choices;
        const TPsi::SelectionStats stats = engine.LastSelectionStats();
        screened += stats.screened ? 1 : 0;
        exactStimuli += stats.exact;
        const auto e = oracle.expEntropies(engine.Posterior().data());
        const int best = engine.X();
        const Real chosen = engine.ExpEntropy(best);
        oracleError = std::max(oracleError, fabsl(e[std::size_t(best)] - chosen));
        for (int x = 0; x < psi::kNX; ++x) {
            if (x == best || e[std::size_t(x)] > chosen + 1e-11L)
                continue;
            // Too close for the oracle to decide: the exact value decides.
            ++nearTies;
            const Real exact = engine.ExpEntropy(x);
            oracleError = std::max(oracleError, fabsl(e[std::size_t(x)] - exact));
            ASSERT_TRUE(exact > chosen || (exact == chosen && x > best))
                << "stimulus " << x << " beats the chosen " << best << " at choice " << choices;
        }
        // Now and then the literal loops themselves.
        if (choices % 100 == 1) {
            ++literalRuns;
            std::memcpy(psi::TPsiState::Posterior(*literal).data(), engine.Posterior().data(), sizeof(Real) * psi::kGrid);
            literal->SelectNextXReference();
            ASSERT_EQ(literal->X(), best) << "choice " << choices;
            ASSERT_TRUE(sameBits(literal->ExpEntropy(best), chosen));
        }
    };

    for (int n = 0; n < runs; ++n) {
        SCOPED_TRACE(n);
        const psi::Observer& obs = observers[n];
        psi::Rng rng(std::uint64_t(n) + 1);
        const psi::SeriesOrderArray order = psi::ShuffledSeriesOrder(rng);
        std::unique_ptr<TPsi> engines[2] = {std::make_unique<TPsi>(), std::make_unique<TPsi>()};
        for (auto& engine : engines) {
            engine->UseHelperThread = n % 4 == 0;
            engine->SelectNextX();
            check(*engine);
            ASSERT_FALSE(HasFatalFailure());
        }
        for (int t = 1; t <= psi::kTrials; ++t) {
            TPsi& cur = *engines[order[std::size_t(t)] - 1];
            cur.UpdatePosterior(psi::SimulatedAnswer(obs, cur.X(), rng));
            if (t == psi::kTrials)
                break;
            cur.SelectNextX();
            check(cur);
            ASSERT_FALSE(HasFatalFailure());
        }
    }
    std::cout << choices << " choices, " << screened << " screened, " << exactStimuli
              << " stimuli evaluated exactly, " << nearTies << " decided by exact values, " << literalRuns
              << " against the literal loops; oracle error at most " << static_cast<double>(oracleError) << '\n';
    EXPECT_GE(choices, kSanitized ? 500 : 2000);
    EXPECT_LE(oracleError, 2e-13L);
    // The screen held throughout and left few candidates.
    EXPECT_EQ(screened, choices);
    EXPECT_LE(exactStimuli, 2 * choices);
}

TEST_P(ScreenOnEveryKernel, ExactWorkOnlyWhereTheChoiceNeedsIt)
{
    // A whole two-series run, one engine with its helper thread and one
    // without.  After each choice: no exact evaluation when the screen left
    // one stimulus, exactly the candidates otherwise; the update evaluates no
    // stimulus; what is asked for afterwards is evaluated once, and equals
    // the literal loops.
    // An observer at a corner of the grid, whose run has several choices with
    // two candidates.
    const psi::Observer obs{200, 0.5L, 1};
    psi::Rng rng(9);
    const psi::SeriesOrderArray order = psi::ShuffledSeriesOrder(rng);
    std::unique_ptr<TPsi> engines[2] = {std::make_unique<TPsi>(), std::make_unique<TPsi>()};
    engines[1]->UseHelperThread = false;
    auto literal = std::make_unique<TPsi>();
    const int literalEvery = kSanitized ? 40 : 8;
    int choices = 0, single = 0, several = 0, literalChecks = 0;

    auto choose = [&](TPsi& engine) {
        engine.SelectNextX();
        ++choices;
        const TPsi::SelectionStats stats = engine.LastSelectionStats();
        ASSERT_TRUE(stats.screened);
        ASSERT_GE(stats.candidates, 1);
        EXPECT_EQ(stats.exact, stats.candidates == 1 ? 0 : stats.candidates) << "choice " << choices;
        EXPECT_EQ(stats.onRequest, 0);
        single += stats.candidates == 1 ? 1 : 0;
    };
    auto answer = [&](TPsi& engine) {
        const bool againstLiteral =
            choices % literalEvery == 1 || engine.LastSelectionStats().candidates > 1;
        several += engine.LastSelectionStats().candidates > 1 ? 1 : 0;
        if (againstLiteral)
            std::memcpy(psi::TPsiState::Posterior(*literal).data(), engine.Posterior().data(), sizeof(Real) * psi::kGrid);
        const TPsi::SelectionStats before = engine.LastSelectionStats();
        engine.UpdatePosterior(psi::SimulatedAnswer(obs, engine.X(), rng));
        EXPECT_EQ(engine.LastSelectionStats().exact, before.exact);
        EXPECT_EQ(engine.LastSelectionStats().onRequest, 0) << "the update evaluated a stimulus";
        // The new posterior is the slice the full evaluation gives.
        ASSERT_EQ(std::memcmp(engine.Posterior().data(), engine.PPostSlice(engine.X(), engine.LastAnswer()),
                              sizeof(Real) * psi::kGrid), 0)
            << "choice " << choices;
        EXPECT_EQ(engine.LastSelectionStats().onRequest, before.exact == 0 ? 1 : 0);
        if (againstLiteral) {
            ++literalChecks;
            literal->SelectNextXReference();
            expectSameSelection(engine, *literal);
            // Each stimulus was evaluated once for its values, by the choice
            // or on request, and all but the chosen one (whose slices are
            // kept) once more for their slices.
            const TPsi::SelectionStats after = engine.LastSelectionStats();
            EXPECT_EQ(after.exact + after.onRequest, 2 * psi::kNX - 1);
        }
    };

    for (auto& engine : engines) {
        choose(*engine);
        ASSERT_FALSE(HasFatalFailure());
    }
    for (int t = 1; t <= psi::kTrials; ++t) {
        TPsi& cur = *engines[order[std::size_t(t)] - 1];
        answer(cur);
        ASSERT_FALSE(HasFatalFailure()) << "trial " << t;
        if (t < psi::kTrials) {
            choose(cur);
            ASSERT_FALSE(HasFatalFailure()) << "trial " << t;
        }
    }
    std::cout << choices << " choices, " << single << " without exact evaluation, " << several
              << " with several candidates, " << literalChecks << " against the literal loops\n";
    EXPECT_EQ(choices, psi::kTrials + 1);  // the last answer needs no choice
    // Nearly every choice is made by the screen alone; this run has both kinds.
    EXPECT_GE(single, choices * 9 / 10);
    EXPECT_GE(several, 1);
}

TEST_F(ScreenTest, TheUpdateComputesWithTheArithmeticOfTheSelection)
{
    // A choice made by the screen alone, answered after the caller has
    // changed precision and rounding: the new posterior is still the literal
    // one, computed as at the selection.
    auto fast = std::make_unique<TPsi>();
    auto literal = std::make_unique<TPsi>();
    fast->SelectNextX();
    ASSERT_EQ(fast->LastSelectionStats().exact, 0);
    literal->SelectNextXReference();
    ASSERT_EQ(fast->X(), literal->X());
    {
        FpuGuard guard;
        std::fesetround(FE_UPWARD);
        fpu_control_t cw;
        _FPU_GETCW(cw);
        cw = static_cast<fpu_control_t>((cw & ~_FPU_EXTENDED) | _FPU_DOUBLE);
        _FPU_SETCW(cw);
        fast->UpdatePosterior(-1);
        literal->UpdatePosterior(-1);
    }
    EXPECT_EQ(std::memcmp(fast->Posterior().data(), literal->Posterior().data(), sizeof(Real) * psi::kGrid), 0);
}

TEST_P(ScreenOnEveryKernel, AfterTwentyAnswersEveryAccessorIsTheLiteralOne)
{
    // Fast engines, with and without the helper thread, answered like a
    // literal one; their values for stimuli other than the chosen one are
    // computed on request.
    std::unique_ptr<TPsi> fast[2] = {std::make_unique<TPsi>(), std::make_unique<TPsi>()};
    fast[1]->UseHelperThread = false;
    auto literal = std::make_unique<TPsi>();
    psi::Rng rng(11);
    const psi::Observer obs{207.3L, 4.2L, 3.1L};
    for (int n = 0; n <= 20; ++n) {
        literal->SelectNextXReference();
        for (auto& f : fast) {
            f->SelectNextX();
            ASSERT_EQ(f->X(), literal->X()) << n;
        }
        if (n == 20)
            break;
        literal->UpdatePosterior(psi::SimulatedAnswer(obs, literal->X(), rng));
        for (auto& f : fast)
            f->UpdatePosterior(literal->LastAnswer());
    }
    for (auto& f : fast) {
        SCOPED_TRACE(f->UseHelperThread);
        EXPECT_TRUE(f->LastSelectionStats().screened);
        EXPECT_LT(f->LastSelectionStats().exact, psi::kNX);
        expectSameSelection(*f, *literal);
    }
    // The accessors still describe that selection after the update.
    literal->UpdatePosterior(1);
    fast[0]->UpdatePosterior(1);
    EXPECT_EQ(std::memcmp(&fast[0]->Posterior()[std::size_t(psi::gridIndex(0, 0, 0))], literal->Posterior().data(), sizeof(Real) * psi::kGrid), 0);
    expectSameSelection(*fast[0], *literal);
}

TEST_F(ScreenTest, WithoutItsPreconditionsTheChoiceIsTheFullExactEvaluation)
{
    struct Case {
        const char* name;
        std::function<void(TPsi&)> posterior;  // leaves a fresh posterior as it is if empty
        std::function<void()> arithmetic;
    };
    auto concentrated = [](TPsi& psi) {
        // Nearly all mass where answer -1 to stimulus 15 is impossible, a
        // trace everywhere else: its predicted probability is about 1e-252.
        Real* q = psi::TPsiState::Posterior(psi).data();
        for (int g = 0; g < psi::kGrid; ++g)
            q[g] = 1e-250L / psi::kGrid;
        psi::TPsiState::Posterior(psi)[std::size_t(psi::gridIndex(15, 0, 20))] = 1.0L - 1e-250L;
    };
    const Case cases[] = {
        {"posterior adding up to 2", [](TPsi& psi) { for (Real& v : psi::TPsiState::Posterior(psi)) v *= 2; }, {}},
        {"predicted probability below the analysis", concentrated, {}},
        {"rounding upwards", {}, [] { std::fesetround(FE_UPWARD); }},
        {"53-bit precision",
         {},
         [] {
             fpu_control_t cw;
             _FPU_GETCW(cw);
             cw = static_cast<fpu_control_t>((cw & ~_FPU_EXTENDED) | _FPU_DOUBLE);
             _FPU_SETCW(cw);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fast = std::make_unique<TPsi>();
        auto literal = std::make_unique<TPsi>();
        if (c.posterior) {
            c.posterior(*fast);
            c.posterior(*literal);
        }
        {
            FpuGuard guard;
            if (c.arithmetic)
                c.arithmetic();
            fast->SelectNextX();  // with its helper thread
            literal->SelectNextXReference();
        }
        EXPECT_FALSE(fast->LastSelectionStats().screened);
        EXPECT_EQ(fast->LastSelectionStats().exact, psi::kNX);
        expectSameSelection(*fast, *literal);
    }
}

TEST_P(ScreenOnEveryKernel, ObservedErrorIsFarInsideTheBound)
{
    // Posteriors from fresh to concentrated, against the literal loops: the
    // approximate information and the exact expected entropy add up to the
    // same constant for every stimulus, to within the bound.
    const psi::ScreenTables* tables = psi::ScreenTablesForPFPsi();
    ASSERT_NE(tables, nullptr);
    const double bound = psi::ScreenProvenBound(*tables);
    auto work = std::make_unique<psi::ScreenWork>();
    auto engine = std::make_unique<TPsi>();
    auto literal = std::make_unique<TPsi>();
    double observed = 0;
    int states = 0;
    for (const psi::Observer& obs : {psi::Observer{200, 2, 2}, psi::Observer{221.4L, 9.5L, 6.3L}}) {
        psi::Rng rng(5);
        engine = std::make_unique<TPsi>();
        for (int n = 0; n <= 40; ++n) {
            if (n % 10 == 0) {
                std::memcpy(psi::TPsiState::Posterior(*literal).data(), engine->Posterior().data(), sizeof(Real) * psi::kGrid);
                literal->SelectNextXReference();
                for (int j = 0; j < psi::kNSigma; ++j)
                    psi::ScreenSigma(*tables, engine->Posterior().data(), j, *work);
                double info[psi::kNX];
                ASSERT_TRUE(psi::ScreenFinish(*work, info));
                Real lo = 1e300L, hi = -1e300L;
                for (int x = 0; x < psi::kNX; ++x) {
                    const Real sum = literal->ExpEntropy(x) + static_cast<Real>(info[x]);
                    lo = std::min(lo, sum);
                    hi = std::max(hi, sum);
                }
                observed = std::max(observed, static_cast<double>(hi - lo));
                ++states;
            }
            if (n == 40)
                break;
            engine->SelectNextX();
            engine->UpdatePosterior(psi::SimulatedAnswer(obs, engine->X(), rng));
        }
    }
    std::cout << states << " posteriors: largest spread " << observed << ", proven bound on it " << 2 * bound
              << ", bound used " << 2 * psi::ScreenErrorBound(*tables) << '\n';
    // The proven bound allows a spread of twice the bound; the engine uses
    // a thousand times that.
    EXPECT_LE(observed, 2 * bound / 10);
}

INSTANTIATE_ON_EVERY_KERNEL_VARIANT(ScreenOnEveryKernel);

namespace {

// The four sums of every Sigma from each build of the kernels, on one
// posterior: [variant][j][4][lanes] flattened.
template <class Sigma>
std::vector<std::vector<double>> sumsOfEveryBuild(const Sigma& sigma)
{
    std::vector<std::vector<double>> out;
    for (const psi::KernelVariant v : kernels::kAll) {
        out.emplace_back();
        if (psi::KernelVariantRuns(v)) {
            const psi::ForcedKernelVariant forced(v);
            out.back() = sigma();
        }
    }
    return out;
}

} // namespace

TEST_F(ScreenTest, EachKernelBuildRunsWhenForced)
{
    // On one posterior the AVX2 and AVX-512 builds of a screen give the same
    // bits (the same fused products in the same order), the plain build
    // other last bits (each product rounded), within the proven bound of
    // them: so each forced build is the one that ran, in the default screen
    // and in the lattice screen.
    if (!psi::KernelVariantRuns(psi::KernelVariant::Avx2))
        GTEST_SKIP() << "this processor runs only the plain kernels";
    const bool avx512 = psi::KernelVariantRuns(psi::KernelVariant::Avx512);
    if (!avx512)
        std::cout << "this processor cannot run the AVX-512 kernels: not compared\n";
    enum { kPlain, kAvx2, kAvx512 };

    auto engine = std::make_unique<TPsi>();
    for (const int answer : {-1, 1, 0, 1}) {
        engine->SelectNextX();
        engine->UpdatePosterior(answer);
    }
    const psi::ScreenTables* tables = psi::ScreenTablesForPFPsi();
    ASSERT_NE(tables, nullptr);
    auto work = std::make_unique<psi::ScreenWork>();
    std::vector<std::vector<double>> info;
    const auto screen = sumsOfEveryBuild([&] {
        for (int j = 0; j < psi::kNSigma; ++j)
            psi::ScreenSigma(*tables, engine->Posterior().data(), j, *work);
        info.emplace_back(std::size_t(psi::kNX));
        EXPECT_TRUE(psi::ScreenFinish(*work, info.back().data()));
        const double* s = &work->sums[0][0][0];
        return std::vector<double>(s, s + sizeof work->sums / sizeof(double));
    });
    EXPECT_NE(screen[kPlain], screen[kAvx2]) << "the plain build gave the fused products' bits";
    if (avx512) {
        EXPECT_EQ(screen[kAvx512], screen[kAvx2]);
    }
    const double bound = psi::ScreenProvenBound(*tables);
    for (int x = 0; x < psi::kNX; ++x)
        EXPECT_LE(std::fabs(info[kPlain][std::size_t(x)] - info[kAvx2][std::size_t(x)]), 2 * bound) << "x " << x;

    // A design on a lattice (Mean step 0.5, comparisons 4 apart) and its
    // prior.
    psi::Design d;
    d.mean = {41, 190.0L, 0.5L};
    d.sigma = {8, 1.0L, 1.5L};
    d.crtrn = {6, 0.5L, 1.0L};
    d.x = {9, 184.0L, 4.0L};
    const psi::LatticeScreen* lattice = psi::LatticeScreenFor(psi::FilledTable(d));
    ASSERT_NE(lattice, nullptr);
    const std::vector<Real> prior = psi::PriorOf(d);
    psi::LatticeScreenWork latticeWork(d);
    const auto sums = sumsOfEveryBuild([&] {
        for (int j = 0; j < d.sigma.n; ++j)
            psi::LatticeScreenSigma(*lattice, prior.data(), j, latticeWork);
        return latticeWork.sums;
    });
    EXPECT_NE(sums[kPlain], sums[kAvx2]) << "the plain build gave the fused products' bits";
    if (avx512) {
        EXPECT_EQ(sums[kAvx512], sums[kAvx2]);
    }
}
