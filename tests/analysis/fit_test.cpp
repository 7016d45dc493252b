// What the report checks estimates by (analysis/fit.h): the deviance against
// the saturated model, its posterior-predictive p-value, the highest-density
// region, the joint posterior of Mean and Sigma, and the estimates of each
// series after each trial.
#include "analysis/fit.h"

#include "model/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

using Counts = std::vector<std::array<int, 3>>;
using Probs = std::vector<std::array<psi::Real, 3>>;

// Deviances worked out by hand: 2 sum k ln(k / (n p)).
TEST(CountsDeviance, AgainstHandWorkedValues)
{
    struct Case {
        const char* name;
        Counts counts;
        Probs prob;
        double expected;
    };
    const double ln2 = std::numbers::ln2;
    const Case cases[] = {
        {"observed shares: zero", {{1, 2, 1}, {0, 0, 5}}, {{0.25L, 0.5L, 0.25L}, {0.0L, 0.0L, 1.0L}}, 0},
        // 2 (2 ln(2 / 1) + 2 ln(2 / 1)); the comparison without trials adds nothing.
        {"half at a quarter each", {{2, 0, 2}, {0, 0, 0}}, {{0.25L, 0.5L, 0.25L}, {0.1L, 0.1L, 0.8L}}, 8 * ln2},
        // 2 (3 ln(3 / 1.5)) + 2 (ln(1 / 0.5) + ln(1 / 0.5)).
        {"two comparisons", {{3, 0, 0}, {0, 1, 1}}, {{0.5L, 0.25L, 0.25L}, {0.5L, 0.25L, 0.25L}}, 10 * ln2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(double(psi::CountsDeviance(c.counts, c.prob)), c.expected, 1e-15);
    }
    // An answer the model gives no chance: the deviance is infinite.
    EXPECT_EQ(psi::CountsDeviance({{0, 1, 1}}, {{0.5L, 0.5L, 0.0L}}), std::numeric_limits<psi::Real>::infinity());
}

// Answers at comparisons 180..220, 8 each, split as the model of (200, 4, 3)
// expects (rounded); `reversed` swaps "St.1 > St.2" and "St.1 < St.2".
std::vector<psi::TTrialRec> answers(bool reversed)
{
    std::vector<psi::TTrialRec> out;
    for (int ix = 5; ix <= 25; ix += 2) {
        const psi::AnswerProbs a = psi::ModelProbs(psi::XValue(ix), 200.0L, 4.0L, 3.0L);
        const int less = int(std::lround(double(8 * a.less))), more = int(std::lround(double(8 * a.more)));
        const int equal = 8 - less - more;
        for (int n = 0; n < less; ++n)
            out.push_back({ix, reversed ? 1 : -1});
        for (int n = 0; n < equal; ++n)
            out.push_back({ix, 0});
        for (int n = 0; n < more; ++n)
            out.push_back({ix, reversed ? -1 : 1});
    }
    return out;
}

psi::FitCheck fitOf(const std::vector<psi::TTrialRec>& records, std::uint64_t seed = psi::kFitSeed)
{
    const psi::Design& d = psi::DefaultDesign();
    const std::vector<psi::Real> prior(std::size_t(d.grid()), psi::UniformPriorValue(d));
    // Half the answers in each series.
    const std::size_t half = records.size() / 2;
    const psi::SeriesRecords s1(records.data(), half), s2(records.data() + half, records.size() - half);
    psi::TJointArrays joint;
    const psi::TFinalEstimates est = psi::ComputeFinalEstimates(d, prior.data(), s1, s2, &joint);
    return psi::CheckFit(d, s1, s2, est, joint.JointPost, psi::kFitDraws, seed);
}

// Answers the model would give fit; answers against the model's direction
// do not, whatever the posterior makes of them.  The same answers and seed
// give the same p.
TEST(CheckFit, TellsAnswersOfTheModelFromAnswersAgainstIt)
{
    const psi::FitCheck good = fitOf(answers(false));
    const psi::FitCheck bad = fitOf(answers(true));
    EXPECT_EQ(good.draws, psi::kFitDraws);
    EXPECT_GT(good.p, 0.5);
    EXPECT_LT(bad.p, 0.05);
    EXPECT_GT(bad.deviance, 4 * good.deviance);
    const psi::FitCheck again = fitOf(answers(false));
    EXPECT_EQ(again.p, good.p);
    EXPECT_EQ(again.deviance, good.deviance);
    // p is a count of draws: thousandths.
    EXPECT_EQ(good.p * 1000, std::round(good.p * 1000));
}

TEST(HighestDensityThreshold, TheFewestCellsThatHoldTheShare)
{
    struct Case {
        const char* name;
        std::vector<psi::Real> cells;
        psi::Real share, expected;
    };
    const Case cases[] = {
        {"exactly the share", {0.05L, 0.5L, 0.15L, 0.3L}, 0.95L, 0.15L},
        {"less needs fewer", {0.05L, 0.5L, 0.15L, 0.3L}, 0.8L, 0.3L},
        {"more needs the last", {0.05L, 0.5L, 0.15L, 0.3L}, 0.96L, 0.05L},
        {"unnormalised", {0.1L, 1.0L, 0.3L, 0.6L}, 0.95L, 0.3L},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(psi::HighestDensityThreshold(c.cells, c.share), c.expected);
    }
}

// The Mean x Sigma cells are the joint posterior summed over Criterion:
// summed again over Sigma they give the Mean marginal, over Mean the Sigma
// marginal (computed by the engine in its own loop order).
TEST(MeanSigmaPosterior, SumsAgainToTheMarginals)
{
    const psi::Design& d = psi::DefaultDesign();
    const std::vector<psi::Real> prior(std::size_t(d.grid()), psi::UniformPriorValue(d));
    const std::vector<psi::TTrialRec> records = answers(false);
    psi::TJointArrays joint;
    const psi::TFinalEstimates est = psi::ComputeFinalEstimates(d, prior.data(), records, {}, &joint);
    const std::vector<psi::Real> cells = psi::MeanSigmaPosterior(joint.JointPost, d);
    ASSERT_EQ(cells.size(), std::size_t(d.mean.n * d.sigma.n));
    for (int i = 0; i < d.mean.n; ++i) {
        psi::Real s = 0;
        for (int j = 0; j < d.sigma.n; ++j)
            s += cells[std::size_t(i * d.sigma.n + j)];
        EXPECT_NEAR(double(s), double(est.Marg.MargMean[std::size_t(i)]), 1e-15) << "Mean " << i;
    }
    for (int j = 0; j < d.sigma.n; ++j) {
        psi::Real s = 0;
        for (int i = 0; i < d.mean.n; ++i)
            s += cells[std::size_t(i * d.sigma.n + j)];
        EXPECT_NEAR(double(s), double(est.Marg.MargSigma[std::size_t(j)]), 1e-15) << "Sigma " << j;
    }
}

// Each series from its own answers; after each trial the spread of the
// answers so far, ending at the series' own estimates.
TEST(RunningSpread, AfterEachTrialEndingAtTheSeriesAlone)
{
    const psi::Design& d = psi::DefaultDesign();
    const std::vector<psi::TTrialRec> records = answers(false);
    const psi::SeriesRecords first(records.data(), 20);
    const psi::SeriesFit alone = psi::FitSeries(d, first, 0.95L);
    const std::vector<psi::TIntervals> steps = psi::RunningSpread(d, first, 0.95L);
    ASSERT_EQ(steps.size(), 20u);
    EXPECT_EQ(steps.back().Mean.mean, alone.spread.Mean.mean);
    EXPECT_EQ(steps.back().Sigma.hi, alone.spread.Sigma.hi);
    EXPECT_EQ(alone.spread.Mean.mean, alone.est.EstMean);
    // The other series' answers (longer comparisons) give another PSE.
    const psi::SeriesFit other = psi::FitSeries(d, psi::SeriesRecords(records.data() + 20, records.size() - 20), 0.95L);
    EXPECT_NE(other.est.EstMean, alone.est.EstMean);
    // The interval narrows as answers come in.
    EXPECT_LT(steps.back().Mean.hi - steps.back().Mean.lo, steps.front().Mean.hi - steps.front().Mean.lo);
}

} // namespace
