// Credible intervals and posterior SD of the marginals.
#include "engine/intervals.h"
#include "engine/final.h"
#include "session/series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

using psi::Real;

namespace {

struct Case {
    const char* what;
    psi::TGridAxis axis;
    std::vector<std::pair<int, Real>> mass;  // (cell, mass); the others 0
    Real level;
    Real mean, sd, lo, hi;  // computed by hand
    bool edge;
};

} // namespace

// Each marginal is a density constant on its cells (the Mean's cell of 200
// is 199..201; the cells at the grid's ends stop there); the ends are where
// its distribution function reaches (1 - L)/2 and (1 + L)/2.  More than 1 %
// of the mass in an end cell flags the estimate.
TEST(Intervals, HandMadeMarginals)
{
    const psi::TGridAxis mean = psi::MeanAxis(), sigma = psi::SigmaAxis(), crtrn = psi::CrtrnAxis();
    std::vector<std::pair<int, Real>> uniform;
    for (int k = 0; k < psi::kNCrtrn; ++k)
        uniform.push_back({k, 1.0L / psi::kNCrtrn});
    const Case cases[] = {
        // 199 + 2 * 0.025 and 199 + 2 * 0.975
        {"one cell", mean, {{15, 1}}, 0.95L, 200, 0, 199.05L, 200.95L, false},
        // lower end in the cell of 200, upper in that of 202 at 0.475 / 0.5
        {"two cells", mean, {{15, 0.5L}, {16, 0.5L}}, 0.95L, 201, 1, 199.1L, 202.9L, false},
        // the share 0.25 is reached exactly at the cells' border 201; the
        // share 0.75 at 201 + 2 * (0.5 / 0.75)
        {"border", mean, {{15, 0.25L}, {16, 0.75L}}, 0.5L, 201.5L, sqrtl(0.75L), 201, 201 + 4.0L / 3, false},
        // the first Sigma cell is 0.5..0.75: the interval stays on the grid
        {"lowest edge", sigma, {{0, 1}}, 0.95L, 0.5L, 0, 0.50625L, 0.74375L, true},
        // the last Criterion cell is 20.5..21
        {"highest edge", crtrn, {{20, 1}}, 0.9L, 21, 0, 20.525L, 20.975L, true},
        // 0.99 % in the first Mean cell (170..171) is not yet at the edge;
        // 1.01 % in the last is
        {"0.99 % at an end", mean, {{0, 0.0099L}, {15, 0.9901L}}, 0.95L, 199.703L,
         sqrtl(0.0099L * 900 - 0.297L * 0.297L), 199 + 2 * (0.0151L / 0.9901L), 199 + 2 * (0.9651L / 0.9901L), false},
        {"1.01 % at an end", mean, {{30, 0.0101L}, {15, 0.9899L}}, 0.95L, 200.303L,
         sqrtl(0.0101L * 900 - 0.303L * 0.303L), 199 + 2 * (0.025L / 0.9899L), 199 + 2 * (0.975L / 0.9899L), true},
        // 1..21 evenly, each cell 1/21, the end cells half as wide:
        // 1 + 0.5 * 21 * 0.025 and 20.5 + 0.5 * 21 * (0.975 - 20 / 21)
        {"uniform", crtrn, uniform, 0.95L, 11, sqrtl(440.0L / 12), 1.2625L, 20.7375L, true},
        {"uniform, 99.9 %", crtrn, uniform, 0.999L, 11, sqrtl(440.0L / 12), 1.00525L, 20.99475L, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Real> p(std::size_t(c.axis.n), 0.0L);
        for (const auto& [cell, m] : c.mass)
            p[std::size_t(cell)] = m;
        const psi::TSpread s = psi::MarginalSpread(p.data(), c.axis.n, c.axis.first, c.axis.step, c.level);
        // Sums over at most 31 cells of values below 256, and the expected
        // values rounded once: each operation rounded once.
        const Real tol = 64 * 256 * std::numeric_limits<Real>::epsilon();
        EXPECT_LE(fabsl(s.mean - c.mean), tol) << double(s.mean - c.mean);
        EXPECT_LE(fabsl(s.sd - c.sd), tol) << double(s.sd - c.sd);
        EXPECT_LE(fabsl(s.lo - c.lo), tol) << double(s.lo - c.lo);
        EXPECT_LE(fabsl(s.hi - c.hi), tol) << double(s.hi - c.hi);
        EXPECT_EQ(s.edge, c.edge);
    }
}

// Where the distribution function is flat (empty cells between two masses),
// a share reached at the start of the flat part gives that start.  The share
// is of the mass there is, so a sum off 1 by rounding keeps the ends inside.
TEST(Intervals, QuantilesOfGapsAndOfMassThatIsNotOne)
{
    std::vector<Real> top(psi::kNCrtrn, 0.0L);
    top[20] = 1 - 0x1p-60L;
    // A share of the mass 1 - 2^-60 and one interpolation, each rounded once.
    EXPECT_LE(fabsl(psi::MarginalQuantile(top.data(), psi::kNCrtrn, 1, 1, 0.975L) - 20.9875L),
              64 * 32 * std::numeric_limits<Real>::epsilon());

    std::vector<Real> p(psi::kNMean, 0.0L);
    p[5] = p[25] = 0.5L;  // 180 and 220
    EXPECT_EQ(psi::MarginalQuantile(p.data(), psi::kNMean, 170, 2, 0.5L), 181.0L);
    // Just above a half the quantile jumps to the far mass: 219 plus about
    // 4e-7 (not a rounding bound).
    EXPECT_NEAR(double(psi::MarginalQuantile(p.data(), psi::kNMean, 170, 2, 0.5000001L)), 219.0, 1e-5);
}

TEST(Intervals, RefusesWhatIsNotADistributionOrALevel)
{
    std::vector<Real> p(psi::kNMean, 0.0L);
    EXPECT_THROW(psi::MarginalSpread(p.data(), psi::kNMean, 170, 2, 0.95L), std::invalid_argument);
    p[3] = 1;
    for (const Real level : {0.0L, 1.0L, -0.5L, Real(NAN)})
        EXPECT_THROW(psi::MarginalSpread(p.data(), psi::kNMean, 170, 2, level), std::invalid_argument);
    p[4] = -0.25L;
    EXPECT_THROW(psi::MarginalSpread(p.data(), psi::kNMean, 170, 2, 0.95L), std::invalid_argument);
    p[4] = Real(NAN);
    EXPECT_THROW(psi::MarginalSpread(p.data(), psi::kNMean, 170, 2, 0.95L), std::invalid_argument);
}

// On a real posterior: the means are the final estimates to the last bit,
// the JND interval is the Sigma one times the JND factor, each interval holds
// its estimate and a higher level gives a wider interval.
TEST(Intervals, OfTheFinalEstimates)
{
    psi::EnsurePFPsi();
    auto prior = std::make_unique<psi::TPsi>();
    psi::Rng rng(5);
    const psi::Observer obs{196.0L, 5.0L, 4.0L};
    psi::TTrialRec s1[psi::kTrialsPerSeries], s2[psi::kTrialsPerSeries];
    for (int n = 0; n < psi::kTrialsPerSeries; ++n) {
        const int x1 = (n * 7) % psi::kNX, x2 = (n * 11 + 3) % psi::kNX;
        s1[n] = {x1, psi::SimulatedAnswer(obs, x1, rng)};
        s2[n] = {x2, psi::SimulatedAnswer(obs, x2, rng)};
    }
    const psi::TFinalEstimates est =
        psi::ComputeFinalEstimates(prior->Prior().data(), psi::SeriesRecords(s1), psi::SeriesRecords(s2));
    const psi::TIntervals r = psi::ComputeIntervals(est.Marg);
    const psi::TIntervals narrow = psi::ComputeIntervals(est.Marg, 0.5L);
    EXPECT_EQ(r.Mean.mean, est.EstMean);
    EXPECT_EQ(r.Sigma.mean, est.EstSigma);
    EXPECT_EQ(r.JND.mean, est.EstJND);
    EXPECT_EQ(r.Crtrn.mean, est.EstCrtrn);
    EXPECT_EQ(r.JND.lo, psi::JndOfSigma(r.Sigma.lo));
    EXPECT_EQ(r.JND.hi, psi::JndOfSigma(r.Sigma.hi));
    EXPECT_EQ(r.JND.sd, psi::JndOfSigma(r.Sigma.sd));
    const psi::TSpread* wide[] = {&r.Mean, &r.Sigma, &r.JND, &r.Crtrn};
    const psi::TSpread* half[] = {&narrow.Mean, &narrow.Sigma, &narrow.JND, &narrow.Crtrn};
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        EXPECT_LT(wide[c]->lo, half[c]->lo);
        EXPECT_LT(half[c]->lo, wide[c]->mean);
        EXPECT_LT(wide[c]->mean, half[c]->hi);
        EXPECT_LT(half[c]->hi, wide[c]->hi);
        EXPECT_GT(wide[c]->sd, 0);
        EXPECT_LT(wide[c]->sd, wide[c]->hi - wide[c]->lo);
    }
}

// Simulated observers at and beyond each end of the default grid: the
// parameter the grid cuts off is flagged (others may be too: a PSE far
// outside the comparisons leaves the Criterion unknown), an observer well
// inside has no flag, and no interval reaches beyond the grid.
TEST(Intervals, EstimatesAtTheGridsEdgesAreFlagged)
{
    enum Cut { None, Mean, Sigma, Crtrn };
    const struct {
        psi::Observer obs;
        Cut cut;
    } cases[] = {
        {{200.0L, 5.0L, 4.0L}, None},
        {{165.0L, 5.0L, 4.0L}, Mean},    // PSE below 170
        {{236.0L, 5.0L, 4.0L}, Mean},    // above 230
        {{200.0L, 0.2L, 4.0L}, Sigma},   // Sigma below 0.5
        {{200.0L, 40.0L, 4.0L}, Sigma},  // above 25.5
        {{200.0L, 5.0L, 30.0L}, Crtrn},  // Criterion above 21
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << double(c.obs.mean) << ' ' << double(c.obs.sigma) << ' ' << double(c.obs.crtrn));
        const psi::SimulationResult run = psi::RunSimulation(c.obs, 17, {}, false);
        const psi::TIntervals r = psi::ComputeIntervals(psi::ComputeFinalEstimates(*run.psi1, *run.psi2).Marg);
        EXPECT_EQ(r.JND.edge, r.Sigma.edge);
        if (c.cut == None) {
            EXPECT_FALSE(r.Mean.edge || r.Sigma.edge || r.Crtrn.edge);
        } else {
            EXPECT_TRUE(c.cut == Mean ? r.Mean.edge : c.cut == Sigma ? r.Sigma.edge : r.Crtrn.edge);
        }
        const psi::TGridAxis axes[] = {psi::MeanAxis(), psi::SigmaAxis(), psi::CrtrnAxis()};
        const psi::TSpread* spreads[] = {&r.Mean, &r.Sigma, &r.Crtrn};
        for (int a = 0; a < 3; ++a) {
            EXPECT_GE(spreads[a]->lo, axes[a].first) << a;
            EXPECT_LE(spreads[a]->hi, axes[a].last()) << a;
        }
    }
}
