// Response model: the normal distribution against a quad-precision oracle,
// the exact values the model relies on, and the table PFPsi.
#include "model/design.h"
#include "model/fpcheck.h"
#include "model/model.h"

#include <gtest/gtest.h>
#include <quadmath.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using psi::Real;

namespace {

// Standard normal distribution function in 113-bit precision.
Real oracleCdf(Real x)
{
    const __float128 q = static_cast<__float128>(x);
    return static_cast<Real>(0.5Q * erfcq(-q / sqrtq(2.0Q)));
}

Real ulpOf(Real v) { return nextafterl(v, 2 * v + 1) - v; }

// What NormCDF is built to: the truncation of its series and of its tail's
// continued fraction, not rounding alone (about 900 epsilon).
constexpr Real kCdfAccuracy = 1e-16L;

class ResponseTableTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        psi::PreparePFPsi([](const std::string& line) { lines().push_back(line); });
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }
};

} // namespace

TEST(Grid, ValuesAreExact)
{
    EXPECT_EQ(psi::MeanValue(0), 170.0L);
    EXPECT_EQ(psi::MeanValue(30), 230.0L);
    EXPECT_EQ(psi::SigmaValue(0), 0.5L);
    EXPECT_EQ(psi::SigmaValue(50), 25.5L);
    EXPECT_EQ(psi::CrtrnValue(0), 1.0L);
    EXPECT_EQ(psi::CrtrnValue(20), 21.0L);
    EXPECT_EQ(psi::XValue(15), 200.0L);
}

TEST(NormCDF, AgreesWithOracleOverEveryTableArgument)
{
    // The table only evaluates n / s for integers n in -81..81.
    Real worst = 0;
    for (int j = 0; j < psi::kNSigma; ++j)
        for (int n = -81; n <= 81; ++n) {
            const Real x = static_cast<Real>(n) / psi::SigmaValue(j);
            const Real err = fabsl(psi::NormCDF(x) - oracleCdf(x));
            worst = std::max(worst, err);
            ASSERT_LE(err, kCdfAccuracy) << "x = " << static_cast<double>(x);
        }
    RecordProperty("worst_abs_error", std::to_string(static_cast<double>(worst)));
}

TEST(NormCDF, ExactValues)
{
    EXPECT_EQ(psi::NormInt(0.0L), 0.0L);
    EXPECT_EQ(psi::NormCDF(0.0L), 0.5L);
    EXPECT_EQ(psi::NormCDF(10.0L), 1.0L);
    EXPECT_EQ(psi::NormCDF(-10.0L), 0.0L);
    EXPECT_EQ(psi::NormCDF(162.0L), 1.0L);  // largest table argument: exp underflows quietly
    EXPECT_EQ(psi::NormCDF(-162.0L), 0.0L);
}

TEST(NormCDF, SymmetricInTheArgument)
{
    for (Real x : {0.25L, 1.0L, 2.0L, 3.7L, 6.8L, 7.0L, 9.0L}) {
        EXPECT_EQ(psi::NormInt(-x), psi::NormInt(x)) << static_cast<double>(x);
        EXPECT_LE(fabsl(psi::NormCDF(x) + psi::NormCDF(-x) - 1.0L), ulpOf(1.0L) / 2 * 2)
            << static_cast<double>(x);
    }
}

TEST(NormCDF, SeriesAndTailMeetAtSixPointEight)
{
    // 6.8 itself arises in the table as 17 / 2.5 and takes the series.
    ASSERT_EQ(17.0L / 2.5L, 6.8L);
    const Real shortfall = 0.5L - psi::NormInt(6.8L);
    // Known to two digits (not a rounding bound).
    EXPECT_NEAR(static_cast<double>(shortfall), 5.2e-12, 0.05e-12);
    EXPECT_LE(fabsl(psi::NormCDF(6.8L) - oracleCdf(6.8L)), kCdfAccuracy);
    // Just above, the tail takes over and continues the curve.
    const Real above = nextafterl(6.8L, 7.0L);
    EXPECT_LE(fabsl(psi::NormCDF(above) - oracleCdf(above)), kCdfAccuracy);
    EXPECT_NEAR(static_cast<double>(1.0L - psi::NormCDF(7.0L)), 1.28e-12, 0.02e-12);
}

TEST(NormCDF, InvalidArgumentIsAnError)
{
    EXPECT_THROW(psi::NormCDF(std::numeric_limits<Real>::quiet_NaN()), psi::FloatingPointError);
    // 0/0 inside the model surfaces as an exception, not a NaN.
    EXPECT_THROW(psi::ModelProbs(200.0L, 200.0L, 0.0L, 0.0L), psi::FloatingPointError);
}

TEST(FpCheck, KeepsFlagsRaisedBeforeAndReportsOwn)
{
    std::feclearexcept(FE_ALL_EXCEPT);
    std::feraiseexcept(FE_OVERFLOW);
    EXPECT_NO_THROW(psi::NormCDF(1.0L));
    EXPECT_TRUE(std::fetestexcept(FE_OVERFLOW));  // the caller's flag survives
    std::feclearexcept(FE_ALL_EXCEPT);
    try {
        psi::ModelProbs(200.0L, 200.0L, 0.0L, 0.0L);
        FAIL() << "no exception";
    } catch (const psi::FloatingPointError& e) {
        EXPECT_NE(std::string(e.what()).find("invalid operation"), std::string::npos) << e.what();
    }
}

TEST_F(ResponseTableTest, ProgressLines)
{
    const auto& l = lines();
    ASSERT_EQ(l.size(), 93u);
    EXPECT_EQ(l.front(), "ir = -1   i = 0");
    EXPECT_EQ(l[31], "ir = 0   i = 0");
    EXPECT_EQ(l.back(), "ir = 1   i = 30");
}

TEST_F(ResponseTableTest, EveryEntryMatchesTheModelBitForBit)
{
    // ModelProbs evaluates the model directly for one stimulus and observer.
    for (int i = 0; i < psi::kNMean; ++i)
        for (int j = 0; j < psi::kNSigma; ++j)
            for (int k = 0; k < psi::kNCrtrn; ++k)
                for (int ix = 0; ix < psi::kNX; ++ix) {
                    const psi::AnswerProbs p = psi::ModelProbs(psi::XValue(ix), psi::MeanValue(i),
                                                               psi::SigmaValue(j), psi::CrtrnValue(k));
                    ASSERT_EQ(psi::PFPsi(-1, i, j, k, ix), p.less) << i << ' ' << j << ' ' << k << ' ' << ix;
                    ASSERT_EQ(psi::PFPsi(0, i, j, k, ix), p.equal) << i << ' ' << j << ' ' << k << ' ' << ix;
                    ASSERT_EQ(psi::PFPsi(1, i, j, k, ix), p.more) << i << ' ' << j << ' ' << k << ' ' << ix;
                }
}

TEST_F(ResponseTableTest, ExactCornerEntries)
{
    // Mean = stimulus = 200, Criterion 21, Sigma 0.5: always "equal".
    EXPECT_EQ(psi::PFPsi(0, 15, 0, 20, 15), 1.0L);
    EXPECT_EQ(psi::PFPsi(-1, 15, 0, 20, 15), 0.0L);
    EXPECT_EQ(psi::PFPsi(1, 15, 0, 20, 15), 0.0L);
    // Mean 170, stimulus 230: always "comparison longer".
    EXPECT_EQ(psi::PFPsi(-1, 0, 0, 20, 30), 0.0L);
    EXPECT_EQ(psi::PFPsi(1, 0, 0, 20, 30), 1.0L);
}

TEST_F(ResponseTableTest, EntriesAreProbabilities)
{
    Real smallestAtLargestSigma = 1;
    for (int i = 0; i < psi::kNMean; ++i)
        for (int j = 0; j < psi::kNSigma; ++j)
            for (int k = 0; k < psi::kNCrtrn; ++k)
                for (int ix = 0; ix < psi::kNX; ++ix) {
                    const Real a = psi::PFPsi(-1, i, j, k, ix), b = psi::PFPsi(0, i, j, k, ix),
                               c = psi::PFPsi(1, i, j, k, ix);
                    ASSERT_TRUE(a >= 0 && a <= 1 && b >= 0 && b <= 1 && c >= 0 && c <= 1);
                    ASSERT_FALSE(std::signbit(a) || std::signbit(b));  // clamped to +0
                    ASSERT_LE(fabsl(a + b + c - 1.0L), 4 * ulpOf(1.0L));
                    if (j == psi::kNSigma - 1)
                        smallestAtLargestSigma = std::min({smallestAtLargestSigma, a, b, c});
                }
    EXPECT_GT(smallestAtLargestSigma, 0.0L);
    EXPECT_NEAR(static_cast<double>(smallestAtLargestSigma), 7.5e-4, 0.1e-4);
}

TEST_F(ResponseTableTest, MirroringAbout200SwapsTheOuterAnswers)
{
    const Real tol = 4 * ulpOf(1.0L);
    for (int i = 0; i < psi::kNMean; i += 3)
        for (int j = 0; j < psi::kNSigma; j += 5)
            for (int k = 0; k < psi::kNCrtrn; k += 4)
                for (int ix = 0; ix < psi::kNX; ++ix) {
                    ASSERT_LE(fabsl(psi::PFPsi(-1, i, j, k, ix) - psi::PFPsi(1, 30 - i, j, k, 30 - ix)), tol);
                    ASSERT_LE(fabsl(psi::PFPsi(0, i, j, k, ix) - psi::PFPsi(0, 30 - i, j, k, 30 - ix)), tol);
                }
}

TEST_F(ResponseTableTest, AnotherDesignsTableIsTheSameModel)
{
    // A design one value short on every axis is not the default, so its
    // table is filled entry by entry; on the values it shares with the
    // default every entry has PFPsi's bits.
    psi::Design d;
    d.mean.n -= 1;
    d.sigma.n -= 1;
    d.crtrn.n -= 1;
    d.x.n -= 1;
    const psi::ModelTable& t = psi::FilledTable(d);
    ASSERT_NE(t.data(), psi::PFPsi.data());
    for (int ir = -1; ir <= 1; ++ir)
        for (int i = 0; i < d.mean.n; ++i)
            for (int j = 0; j < d.sigma.n; ++j)
                for (int k = 0; k < d.crtrn.n; ++k)
                    for (int ix = 0; ix < d.x.n; ++ix)
                        ASSERT_EQ(t(ir, i, j, k, ix), psi::PFPsi(ir, i, j, k, ix))
                            << ir << ' ' << i << ' ' << j << ' ' << k << ' ' << ix;
    // Asked again, the same table; the default design's is PFPsi itself.
    EXPECT_EQ(&psi::FilledTable(d), &t);
    EXPECT_EQ(psi::FilledTable(psi::DefaultDesign()).data(), psi::PFPsi.data());
}

TEST_F(ResponseTableTest, EveryLayoutHoldsTheModelsBits)
{
    // Mean and comparisons on one lattice (a half-pixel Mean grid under
    // 4-pixel comparisons that start off the Mean grid's first value) are
    // kept compact, over comparison - Mean; comparisons sqrt(2) pixels apart
    // are off any lattice and kept whole.  Either way every entry has the
    // bits of ModelProbs.
    // With a lapse rate λ each entry is (1 - λ) p + λ / 3 of the model's p.
    struct Case {
        psi::TGridAxis mean, x;
        bool compact;
        Real lapse;
    } cases[] = {
        {{41, 190.0L, 0.5L}, {9, 184.0L, 4.0L}, true, 0},
        {{17, 191.0L, 1.5L}, {7, 188.0L, 3.0L}, true, 0},
        {{21, 190.0L, 0.5L}, {9, 184.0L, 1.4142135623730950488L}, false, 0},
        {{41, 190.0L, 0.5L}, {9, 184.0L, 4.0L}, true, 0.02L},
        {{21, 190.0L, 0.5L}, {9, 184.0L, 1.4142135623730950488L}, false, 0.05L},
    };
    for (const Case& c : cases) {
        psi::Design d;
        d.mean = c.mean;
        d.sigma = {5, 1.0L, 1.5L};
        d.crtrn = {4, 0.5L, 1.0L};
        d.x = c.x;
        d.lapse = c.lapse;
        const psi::ModelTable& t = psi::FilledTable(d);
        EXPECT_EQ(t.compact(), c.compact) << double(c.mean.step);
        auto lapsed = [&](Real p) { return c.lapse == 0 ? p : (1 - c.lapse) * p + c.lapse / 3; };
        for (int i = 0; i < d.mean.n; ++i)
            for (int j = 0; j < d.sigma.n; ++j)
                for (int k = 0; k < d.crtrn.n; ++k)
                    for (int ix = 0; ix < d.x.n; ++ix) {
                        const psi::AnswerProbs p =
                            psi::ModelProbs(d.x.value(ix), d.mean.value(i), d.sigma.value(j), d.crtrn.value(k));
                        const int g = d.gridIndex(i, j, k);
                        ASSERT_EQ(t(-1, i, j, k, ix), lapsed(p.less)) << double(c.mean.step) << ' ' << i << ' ' << ix;
                        ASSERT_EQ(t(0, i, j, k, ix), lapsed(p.equal)) << double(c.mean.step) << ' ' << i << ' ' << ix;
                        ASSERT_EQ(t.at(1, g, ix), lapsed(p.more)) << double(c.mean.step) << ' ' << i << ' ' << ix;
                    }
    }
}

TEST(Design, DefaultValuesAreTheModelsValues)
{
    const psi::Design& d = psi::DefaultDesign();
    for (int i = 0; i < psi::kNMean; ++i)
        ASSERT_EQ(d.mean.value(i), psi::MeanValue(i));
    for (int j = 0; j < psi::kNSigma; ++j)
        ASSERT_EQ(d.sigma.value(j), psi::SigmaValue(j));
    for (int k = 0; k < psi::kNCrtrn; ++k)
        ASSERT_EQ(d.crtrn.value(k), psi::CrtrnValue(k));
    for (int ix = 0; ix < psi::kNX; ++ix)
        ASSERT_EQ(d.x.value(ix), psi::XValue(ix));
    EXPECT_EQ(d.grid(), psi::kGrid);
    EXPECT_EQ(d.trials(), 80);
}
