// Final estimates over both series.
#include "engine/final.h"
#include "session/series.h"
#include "engine/tpsistate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

using psi::Real;

namespace {

class FinalEstimatesTest : public ::testing::Test {
protected:
    // Two engines holding 40 records each: stimuli spread over the range,
    // answers drawn from the model for a fixed observer.  (Which stimuli an
    // engine would have chosen does not matter to the estimates.)
    static void SetUpTestSuite()
    {
        psi::EnsurePFPsi();
        psi1() = std::make_unique<psi::TPsi>();
        psi2() = std::make_unique<psi::TPsi>();
        psi::Rng rng(11);
        const psi::Observer obs{206.0L, 5.0L, 4.0L};
        for (int n = 1; n <= psi::kTrialsPerSeries; ++n) {
            const int x1 = psi::RandomIndex(psi::kNX, rng) - 1, x2 = psi::RandomIndex(psi::kNX, rng) - 1;
            psi::TPsiState::Trials(*psi1())[std::size_t(n)] = {x1, psi::SimulatedAnswer(obs, x1, rng)};
            psi::TPsiState::Trials(*psi2())[std::size_t(n)] = {x2, psi::SimulatedAnswer(obs, x2, rng)};
        }
        psi::TPsiState::NTrial(*psi1()) = psi::TPsiState::NTrial(*psi2()) = psi::kTrialsPerSeries;
    }
    static std::unique_ptr<psi::TPsi>& psi1()
    {
        static std::unique_ptr<psi::TPsi> p;
        return p;
    }
    static std::unique_ptr<psi::TPsi>& psi2()
    {
        static std::unique_ptr<psi::TPsi> p;
        return p;
    }
};

Real sum(const Real* p, int n)
{
    Real s = 0;
    for (int i = 0; i < n; ++i)
        s += p[i];
    return s;
}

} // namespace

TEST_F(FinalEstimatesTest, RangesSumsAndMaxima)
{
    psi::TJointArrays joint;
    const psi::TFinalEstimates est = psi::ComputeFinalEstimates(*psi1(), *psi2(), &joint);
    EXPECT_TRUE(est.EstMean >= 170 && est.EstMean <= 230);
    EXPECT_TRUE(est.EstSigma >= 0.5L && est.EstSigma <= 25.5L);
    EXPECT_TRUE(est.EstCrtrn >= 1 && est.EstCrtrn <= 21);
    EXPECT_EQ(est.EstJND, 0.67449L * est.EstSigma);

    // Normalised by a sum of 33201 terms and added up again: each addition
    // rounded once.
    const Real sumTol = psi::kGrid * std::numeric_limits<Real>::epsilon();
    EXPECT_LE(fabsl(sum(joint.JointPost.data(), psi::kGrid) - 1), sumTol);
    EXPECT_LE(fabsl(sum(est.Marg.MargMean.data(), psi::kNMean) - 1), sumTol);
    EXPECT_LE(fabsl(sum(est.Marg.MargSigma.data(), psi::kNSigma) - 1), sumTol);
    EXPECT_LE(fabsl(sum(est.Marg.MargCrtrn.data(), psi::kNCrtrn) - 1), sumTol);
    EXPECT_EQ(est.MaxMean, *std::max_element(est.Marg.MargMean.data(), est.Marg.MargMean.data() + psi::kNMean));
    EXPECT_EQ(est.MaxSigma, *std::max_element(est.Marg.MargSigma.data(), est.Marg.MargSigma.data() + psi::kNSigma));
    EXPECT_EQ(est.MaxCrtrn, *std::max_element(est.Marg.MargCrtrn.data(), est.Marg.MargCrtrn.data() + psi::kNCrtrn));
    // 80 answers of a plainly discriminating observer place it near the truth.
    EXPECT_NEAR(static_cast<double>(est.EstMean), 206.0, 2.0);
    EXPECT_NEAR(static_cast<double>(est.EstSigma), 5.0, 2.5);
}

TEST_F(FinalEstimatesTest, DependsOnlyOnPsi1PriorAndTheRecords)
{
    const psi::TFinalEstimates before = psi::ComputeFinalEstimates(*psi1(), *psi2());
    // Copies of the engines with scrambled current posteriors and Psi2 prior.
    auto a = std::make_unique<psi::TPsi>();
    auto b = std::make_unique<psi::TPsi>();
    psi::TPsiState::Trials(*a) = psi1()->Trials();
    psi::TPsiState::Trials(*b) = psi2()->Trials();
    psi::TPsiState::NTrial(*a) = psi::TPsiState::NTrial(*b) = psi::kTrialsPerSeries;
    psi::TPsiState::Posterior(*a)[std::size_t(psi::gridIndex(3, 4, 5))] = 0.5L;
    psi::TPsiState::Posterior(*b)[std::size_t(psi::gridIndex(0, 0, 0))] = 7.0L;
    psi::TPsiState::Prior(*b)[std::size_t(psi::gridIndex(1, 2, 3))] = 0.25L;
    const psi::TFinalEstimates after = psi::ComputeFinalEstimates(*a, *b);
    EXPECT_EQ(before.EstMean, after.EstMean);
    EXPECT_EQ(before.EstSigma, after.EstSigma);
    EXPECT_EQ(before.EstCrtrn, after.EstCrtrn);
    EXPECT_EQ(before.MaxMean, after.MaxMean);
}

TEST_F(FinalEstimatesTest, ExchangingTheSeriesChangesOnlyTheLastBits)
{
    const psi::TFinalEstimates ab = psi::ComputeFinalEstimates(*psi1(), *psi2());
    const psi::TFinalEstimates ba = psi::ComputeFinalEstimates(*psi2(), *psi1());
    // Per grid point 80 answer probabilities multiplied in another order,
    // then sums of 33201 terms: each operation rounded once.
    const Real relTol = (80 + psi::kGrid) * std::numeric_limits<Real>::epsilon();
    EXPECT_LE(fabsl(ab.EstMean - ba.EstMean), relTol * ab.EstMean);
    EXPECT_LE(fabsl(ab.EstSigma - ba.EstSigma), relTol * ab.EstSigma);
    EXPECT_LE(fabsl(ab.EstCrtrn - ba.EstCrtrn), relTol * ab.EstCrtrn);
}

TEST(FinalEstimates, IdenticalRecordsGiveThe80thPowerOfOneProbability)
{
    psi::EnsurePFPsi();
    auto prior = std::make_unique<psi::TPsi>();
    psi::TTrialRec same[psi::kTrialsPerSeries];
    std::fill(std::begin(same), std::end(same), psi::TTrialRec{12, 0});
    psi::TJointArrays joint;
    psi::ComputeFinalEstimates(prior->Prior().data(), psi::SeriesRecords(same), psi::SeriesRecords(same), &joint);
    // Ratios of the posterior at grid points of the widest Sigma (no
    // underflow there) follow the ratio of the probabilities to the 80th.
    const int g1 = psi::gridIndex(10, 50, 3), g2 = psi::gridIndex(20, 50, 15);
    const Real p1 = psi::PFPsi(0, 10, 50, 3, 12), p2 = psi::PFPsi(0, 20, 50, 15, 12);
    const Real expected = 80 * (logl(p1) - logl(p2));
    const Real actual = logl(joint.JointPost[std::size_t(g1)]) - logl(joint.JointPost[std::size_t(g2)]);
    // 80 products per point and the normalisation, each rounded once, make
    // at most ~82 epsilon of relative error, an absolute one in the log; the
    // logarithms and the factor 80 add rounding relative to their size.
    const Real eps = std::numeric_limits<Real>::epsilon();
    EXPECT_LE(fabsl(actual - expected), (2 * 82 + 4 * fabsl(expected)) * eps)
        << static_cast<double>(actual - expected);
}

TEST(FinalEstimates, RecordOutOfRangeIsARangeError)
{
    psi::EnsurePFPsi();
    auto prior = std::make_unique<psi::TPsi>();
    psi::TTrialRec good[psi::kTrialsPerSeries] = {};
    psi::TTrialRec bad[psi::kTrialsPerSeries] = {};
    bad[39] = {31, 0};
    EXPECT_THROW(psi::ComputeFinalEstimates(prior->Prior().data(), psi::SeriesRecords(good), psi::SeriesRecords(bad)),
                 std::out_of_range);
    bad[39] = {3, 2};
    EXPECT_THROW(psi::ComputeFinalEstimates(prior->Prior().data(), psi::SeriesRecords(bad), psi::SeriesRecords(good)),
                 std::out_of_range);
}
