// The adaptive engine: the first choice of a fresh engine, the fast stimulus
// choice against the literal single-threaded loops, the update, and its
// range checks.
#include "engine/fastlog.h"
#include "model/model.h"
#include "session/series.h"
#include "engine/tpsi.h"
#include "engine/tpsistate.h"
#include "tests/engine/kernelvariants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

using psi::Real;
using psi::TPsi;

namespace {

class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { psi::EnsurePFPsi(); }
};

// The checks against the literal loops, on every build of the screens'
// kernels.
class EngineOnEveryKernel : public kernels::OnEveryVariant {
protected:
    static void SetUpTestSuite() { psi::EnsurePFPsi(); }
};

// Rounding of a sum over the whole grid: one unit of extended precision per
// term, far above the typical error and far below any real fault.
constexpr Real kGridSumTol = psi::kGrid * std::numeric_limits<Real>::epsilon();

// Compares the ten bytes that hold an x87 extended value; the padding that fills its storage has
// no defined content. Unlike ==, this tells +0 from -0 and accepts a NaN equal in every bit.
bool sameBits(Real a, Real b) { return std::memcmp(&a, &b, 10) == 0; }

// Compares every result of a selection bit for bit.
void expectSameSelection(const TPsi& a, const TPsi& b)
{
    // A failed ASSERT below leaves only this function, not the calling test, so a caller that goes
    // on to further steps has to look at HasFatalFailure itself.
    EXPECT_EQ(a.X(), b.X());
    for (int x = 0; x < psi::kNX; ++x) {
        ASSERT_TRUE(sameBits(a.ExpEntropy(x), b.ExpEntropy(x))) << "ExpEntropy " << x;
        for (int r = -1; r <= 1; ++r) {
            ASSERT_TRUE(sameBits(a.PResp(r, x), b.PResp(r, x))) << "PResp " << r << ' ' << x;
            ASSERT_TRUE(sameBits(a.Entropy(x, r), b.Entropy(x, r))) << "Entropy " << x << ' ' << r;
            ASSERT_EQ(std::memcmp(a.PPostSlice(x, r), b.PPostSlice(x, r), sizeof(Real) * psi::kGrid), 0)
                << "PPost slice " << x << ' ' << r;
        }
    }
}

} // namespace

TEST_F(EngineTest, FreshEngineIsUniformAndEmpty)
{
    auto psi = std::make_unique<TPsi>();
    // 33201 is 31 Means by 51 Sigmas by 21 criteria. The comparison is exact, so each cell must
    // hold the rounded quotient itself, not a value that further rounding has moved.
    const Real uniform = 1.0L / 33201.0L;
    for (int i = 0; i < psi::kNMean; ++i)
        for (int j = 0; j < psi::kNSigma; ++j)
            for (int k = 0; k < psi::kNCrtrn; ++k) {
                ASSERT_EQ(psi->Posterior()[std::size_t(psi::gridIndex(i, j, k))], uniform);
                ASSERT_EQ(psi->Prior()[std::size_t(psi::gridIndex(i, j, k))], uniform);
            }
    EXPECT_EQ(psi->NTrial(), 0);
    EXPECT_EQ(psi->X(), 0);
    // Records are numbered from 1, and an unused one is zero in both fields, which is also a legal
    // stimulus and answer; NTrial alone tells how many are real.
    for (int n = 1; n <= 40; ++n)
        EXPECT_TRUE(psi->Trial(n).ixrec == 0 && psi->Trial(n).irrec == 0);
}

TEST_F(EngineTest, FirstChoiceOfAFreshEngineIsTheStandard)
{
    auto psi = std::make_unique<TPsi>();
    psi->SelectNextX();
    EXPECT_EQ(psi->X(), 15);

    const Real less = psi->PResp(-1, 15), equal = psi->PResp(0, 15), more = psi->PResp(1, 15);
    EXPECT_LE(fabsl(less - more), kGridSumTol);  // equal within rounding only
    EXPECT_GT(less, 1.0L / 3);
    EXPECT_LT(equal, 1.0L / 3);

    const Real e15 = psi->ExpEntropy(15);
    // Differences known to two digits (not a rounding bound).
    EXPECT_NEAR(static_cast<double>(psi->ExpEntropy(14) - e15), 1.4e-3, 0.1e-3);
    // Mirrored stimuli sum the same terms in another grid order: 33201
    // additions of partial sums below ln 33201 < 16, each rounded once.
    const Real mirrorTol = 16 * kGridSumTol;
    EXPECT_LE(fabsl(psi->ExpEntropy(14) - psi->ExpEntropy(16)), mirrorTol);
    EXPECT_NEAR(static_cast<double>(psi->ExpEntropy(0) - e15), 0.24, 0.01);
    EXPECT_NEAR(static_cast<double>(psi->ExpEntropy(30) - e15), 0.24, 0.01);
    for (int x = 0; x < psi::kNX; ++x) {
        // ln 33201, about 10.41, is the entropy of the uniform prior and the most any distribution
        // on this grid can have; an informative answer must be expected to lower it.
        EXPECT_LT(psi->ExpEntropy(x), logl(33201.0L));
        EXPECT_LE(fabsl(psi->ExpEntropy(x) - psi->ExpEntropy(30 - x)), mirrorTol) << x;
        const Real sum = psi->PResp(-1, x) + psi->PResp(0, x) + psi->PResp(1, x);
        EXPECT_LE(fabsl(sum - 1.0L), kGridSumTol) << x;
        // An answer of probability zero would leave its conditional posterior a division of zero
        // by zero.
        EXPECT_GT(psi->PResp(-1, x), 0.0L);
        EXPECT_GT(psi->PResp(0, x), 0.0L);
        EXPECT_GT(psi->PResp(1, x), 0.0L);
    }
}

TEST_F(EngineTest, ConditionalPosteriorsAreDistributions)
{
    auto psi = std::make_unique<TPsi>();
    psi->SelectNextX();
    for (int x : {0, 15, 30})
        for (int r = -1; r <= 1; ++r) {
            Real sum = 0;
            const Real* s = psi->PPostSlice(x, r);
            for (int g = 0; g < psi::kGrid; ++g)
                sum += s[g];
            EXPECT_LE(fabsl(sum - 1.0L), kGridSumTol) << x << ' ' << r;
        }
    // A zero table entry gives exactly zero conditional posterior.
    ASSERT_EQ(psi::PFPsi(-1, 15, 0, 20, 15), 0.0L);
    // Same cell, different argument order: PFPsi takes the answer first and the stimulus last,
    // PPost takes the Mean, Sigma and criterion indices, then stimulus and answer. The two 15s are
    // Mean and stimulus.
    EXPECT_EQ(psi->PPost(15, 0, 20, 15, -1), 0.0L);
}

TEST_P(EngineOnEveryKernel, FastChoiceIsBitIdenticalToTheLiteralLoops)
{
    // Fresh, and after a few answers (a posterior that is far from uniform,
    // with exact zeros in it); with and without the helper thread.
    auto fast = std::make_unique<TPsi>();
    auto single = std::make_unique<TPsi>();
    auto literal = std::make_unique<TPsi>();
    single->UseHelperThread = false;
    const int answers[] = {-1, 1, 0, 1, -1, 0};
    // Six answers give seven selections to compare: the fresh engine's and one after each answer,
    // so the last step stops before the update.
    for (int step = 0; step <= 6; ++step) {
        fast->SelectNextX();
        single->SelectNextX();
        literal->SelectNextXReference();
        SCOPED_TRACE(step);
        expectSameSelection(*fast, *literal);
        expectSameSelection(*single, *literal);
        if (step == 6 || HasFatalFailure())
            break;
        // All three engines take the same answer, each for the stimulus it chose itself, so their
        // posteriors stay comparable only while the choices agree.
        fast->UpdatePosterior(answers[step]);
        single->UpdatePosterior(answers[step]);
        literal->UpdatePosterior(answers[step]);
    }
}

TEST_F(EngineTest, UpdateRecordsTheTrialAndCopiesTheSlice)
{
    auto psi = std::make_unique<TPsi>();
    psi->SelectNextX();
    const int x = psi->X();
    psi->UpdatePosterior(1);
    EXPECT_EQ(psi->NTrial(), 1);
    EXPECT_EQ(psi->Trial(1).ixrec, x);
    EXPECT_EQ(psi->Trial(1).irrec, 1);
    // The new posterior is the conditional one already computed for the chosen stimulus and the
    // given answer, which is why a selection has to come first.
    EXPECT_EQ(std::memcmp(psi->Posterior().data(), psi->PPostSlice(x, 1), sizeof(Real) * psi::kGrid), 0);
    // The prior keeps its starting value: the final estimates start from it and apply the recorded
    // answers again, so an update must leave it alone.
    EXPECT_EQ(psi->Prior()[std::size_t(psi::gridIndex(7, 8, 9))], 1.0L / 33201.0L);
}

TEST_F(EngineTest, FailedUpdatesChangeNothing)
{
    auto psi = std::make_unique<TPsi>();
    psi->SelectNextX();
    auto snapshot = [&] {
        std::vector<Real> p(psi->Posterior().data(), psi->Posterior().data() + psi::kGrid);
        return std::make_pair(p, psi->Trials());
    };

    struct Case { const char* name; int ix, ir, ntrial; };
    // Each case breaks one condition only: the first four have room for a trial, and the last has
    // a valid stimulus and answer but 40 records.
    const Case cases[] = {
        {"ix below range", -1, 0, 0}, {"ix above range", 31, 0, 0},
        {"ir below range", 15, -2, 0}, {"ir above range", 15, 2, 0},
        {"engine full", 15, 0, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state is written directly to reach values that normal use does not give. One engine
        // serves all the cases because both fields are set anew and a rejected update leaves
        // nothing behind.
        psi::TPsiState::X(*psi) = c.ix;
        psi::TPsiState::NTrial(*psi) = c.ntrial;
        const auto before = snapshot();
        EXPECT_THROW(psi->UpdatePosterior(c.ir), std::out_of_range);
        EXPECT_EQ(psi->NTrial(), c.ntrial);
        const auto after = snapshot();
        EXPECT_TRUE(before.first == after.first);
        EXPECT_TRUE(before.second == after.second);
    }
}

TEST_F(EngineTest, FortyAnswersFillTheRecordsInOrderAndTheFortyFirstFails)
{
    // One selection supplies the slices; the records are what is checked.
    auto psi = std::make_unique<TPsi>();
    psi->SelectNextX();
    std::vector<psi::TTrialRec> given;
    for (int n = 1; n <= 40; ++n) {
        // 7 and 31 have no common factor, so the first 31 stimuli all differ: 7, 14, 21, 28, 4 and
        // so on. The answers cycle through 0, 1, -1, so a record in the wrong place shows.
        psi::TPsiState::X(*psi) = (n * 7) % psi::kNX;
        const int answer = (n % 3) - 1;
        given.push_back({psi->X(), answer});
        psi->UpdatePosterior(answer);
        EXPECT_EQ(psi->NTrial(), n);
    }
    for (int n = 1; n <= 40; ++n) {
        EXPECT_EQ(psi->Trial(n).ixrec, given[std::size_t(n - 1)].ixrec);
        EXPECT_EQ(psi->Trial(n).irrec, given[std::size_t(n - 1)].irrec);
    }
    const auto records = psi->Trials();
    EXPECT_THROW(psi->UpdatePosterior(0), std::out_of_range);
    EXPECT_EQ(psi->NTrial(), 40);
    EXPECT_TRUE(psi->Trials() == records);
}

TEST_F(EngineTest, AccessorsCheckTheirIndices)
{
    auto psi = std::make_unique<TPsi>();
    EXPECT_THROW(psi->PResp(2, 0), std::out_of_range);
    EXPECT_THROW(psi->PResp(0, 31), std::out_of_range);
    // Each grid index in turn is one past its end: Mean 31, Sigma 51, criterion 21.
    EXPECT_THROW(psi->PPost(31, 0, 0, 0, 0), std::out_of_range);
    EXPECT_THROW(psi->PPost(0, 51, 0, 0, 0), std::out_of_range);
    EXPECT_THROW(psi->PPost(0, 0, 21, 0, 0), std::out_of_range);
    EXPECT_THROW(psi->Entropy(-1, 0), std::out_of_range);
    EXPECT_THROW(psi->ExpEntropy(31), std::out_of_range);
    EXPECT_THROW(psi->Trial(0), std::out_of_range);
    EXPECT_THROW(psi->Trial(41), std::out_of_range);
}

TEST(Choice, TiesGoToTheLowerIndex)
{
    // The minimum 2.0 stands at 1 and 3; a search that replaced its best on equality would return
    // 3, and 2 for the flat array.
    const Real v[] = {3.0L, 2.0L, 5.0L, 2.0L, 2.5L};
    EXPECT_EQ(psi::LowestMinimumIndex(v, 5), 1);
    const Real flat[] = {1.0L, 1.0L, 1.0L};
    EXPECT_EQ(psi::LowestMinimumIndex(flat, 3), 0);
}

TEST(XLnX, ZeroAndNegativeContributeNothing)
{
    // 0 times ln 0 would be NaN, so zero needs its own case; its sign matters wherever results are
    // compared bit for bit.
    EXPECT_EQ(psi::XLnX(0.0L), 0.0L);
    EXPECT_FALSE(std::signbit(psi::XLnX(0.0L)));
    EXPECT_EQ(psi::XLnX(-0.5L), 0.0L);
    EXPECT_EQ(psi::XLnX(1.0L), 0.0L);
    EXPECT_EQ(psi::XLnX(0.5L), logl(0.5L) * 0.5L);
}

TEST(XLnX, EntropyLogarithmMatchesLogl)
{
    // Probabilities over many decades, and both sides of the 0.71..1.29
    // band where the library switches method.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> expo(-40.0, 0.5);
    for (int n = 0; n < 200000; ++n) {
        const Real x = powl(10.0L, static_cast<Real>(expo(rng))) * (1.0L + static_cast<Real>(n % 7) * 1e-3L);
        ASSERT_TRUE(sameBits(psi::LnForEntropy(x), logl(x))) << static_cast<double>(x);
    }
    // nextafterl gives the adjacent extended value just outside the band at each limit; 1e-4900
    // lies near the bottom of the normal range.
    for (Real x : {0.71L, 0.7100000001L, nextafterl(0.71L, 0.0L), 1.29L, nextafterl(1.29L, 2.0L), 1.0L,
                   0.99L, 1e-4900L, 3.0L})
        EXPECT_TRUE(sameBits(psi::LnForEntropy(x), logl(x))) << static_cast<double>(x);
}

TEST_P(EngineOnEveryKernel, OtherDesignsChooseAsTheLiteralLoops)
{
    // A half-pixel Mean grid off the comparisons' 4-pixel steps lies on a
    // lattice: screened in double precision.  Comparisons sqrt(2) pixels
    // apart do not: every stimulus evaluated exactly.  Either way the
    // literal loops' bits.
    struct Case {
        psi::TGridAxis x;
        bool screened;
    } cases[] = {{{9, 184.0L, 4.0L}, true}, {{9, 190.0L, 1.4142135623730950488L}, false}};
    for (const Case& c : cases) {
        psi::Design d;
        d.mean = {41, 190.0L, 0.5L};
        d.sigma = {8, 1.0L, 1.5L};
        d.crtrn = {6, 0.5L, 1.0L};
        d.x = c.x;
        d.trialsPerSeries = 12;
        auto fast = std::make_unique<TPsi>(d);
        auto literal = std::make_unique<TPsi>(d);
        ASSERT_EQ(fast->Posterior().size(), std::size_t(41 * 8 * 6));
        psi::Rng rng(5);
        const psi::Observer obs{201.3L, 3.0L, 2.0L};
        // Counts the selections that evaluated no stimulus exactly, that is, those the screen
        // settled alone.
        int exactOnly = 0;
        for (int t = 1; t <= d.trialsPerSeries; ++t) {
            fast->SelectNextX();
            literal->SelectNextXReference();
            const TPsi::SelectionStats stats = fast->LastSelectionStats();
            ASSERT_EQ(stats.screened, c.screened) << "trial " << t;
            exactOnly += stats.exact == 0;
            ASSERT_EQ(fast->X(), literal->X()) << "trial " << t;
            for (int x = 0; x < d.x.n; ++x)
                ASSERT_TRUE(sameBits(fast->ExpEntropy(x), literal->ExpEntropy(x))) << "trial " << t << " x " << x;
            // SimulatedAnswerAt takes the stimulus's position, not its index: index 4 of the first
            // design is 184 + 4 * 4 = 200.
            const int ir = psi::SimulatedAnswerAt(obs, d.x.value(fast->X()), rng);
            fast->UpdatePosterior(ir);
            literal->UpdatePosterior(ir);
            ASSERT_EQ(std::memcmp(fast->Posterior().data(), literal->Posterior().data(),
                                  sizeof(Real) * fast->Posterior().size()),
                      0)
                << "trial " << t;
        }
        // The screen leaves one stimulus in most choices: nothing exact.
        if (c.screened)
            EXPECT_GE(exactOnly, d.trialsPerSeries / 2);
        else
            EXPECT_EQ(exactOnly, 0);
        // The limit follows the design: the 13th answer fails here, not the 41st.
        EXPECT_THROW(fast->UpdatePosterior(0), std::out_of_range);  // all 12 trials recorded
        EXPECT_THROW(fast->ExpEntropy(d.x.n), std::out_of_range);
    }
}

// GoogleTest runs a TEST_P body only for instantiated parameters, so without this line the
// comparisons with the literal loops would not run at all.
INSTANTIATE_ON_EVERY_KERNEL_VARIANT(EngineOnEveryKernel);
