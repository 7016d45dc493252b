// The band of the answer probabilities over the posterior, which the
// report draws around the model's response curves.
#include "analysis/fit.h"

#include "model/design.h"
#include "model/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

// A posterior on one grid point has no spread: the band is that point's
// answer probabilities.  On two points of equal weight the 95 % band runs
// from the smaller to the larger of their probabilities.
TEST(PosteriorAnswerBand, IsSpannedByThePointsThatCarryTheMass)
{
    const psi::ResponseTable& table = psi::FilledPFPsi();
    const int g1 = psi::gridIndex(15, 8, 3), g2 = psi::gridIndex(18, 12, 5);
    std::vector<psi::Real> post(psi::kGrid, 0.0L);
    post[std::size_t(g1)] = 1;
    const psi::AnswerBand one = psi::PosteriorAnswerBand(post);
    post[std::size_t(g1)] = post[std::size_t(g2)] = 0.5L;
    const psi::AnswerBand two = psi::PosteriorAnswerBand(post);
    for (int r = 0; r < 3; ++r) {
        for (int ix = 0; ix < psi::kNX; ++ix) {
            const double p1 = double(table.row(r - 1, g1)[ix]), p2 = double(table.row(r - 1, g2)[ix]);
            EXPECT_EQ(one.lo[std::size_t(r)][std::size_t(ix)], p1);
            EXPECT_EQ(one.hi[std::size_t(r)][std::size_t(ix)], p1);
            EXPECT_EQ(two.lo[std::size_t(r)][std::size_t(ix)], std::min(p1, p2)) << r << ' ' << ix;
            EXPECT_EQ(two.hi[std::size_t(r)][std::size_t(ix)], std::max(p1, p2)) << r << ' ' << ix;
        }
    }
}


// Over another design's grid the band is that design's answer
// probabilities, for each of its comparisons.
TEST(PosteriorAnswerBand, FollowsTheRunsDesign)
{
    psi::Design d;
    d.mean = {21, 190.0L, 1.0L};
    d.sigma = {6, 1.0L, 2.0L};
    d.crtrn = {4, 1.0L, 1.5L};
    d.x = {9, 184.0L, 4.0L};
    const psi::ModelTable& table = psi::FilledTable(d);
    const int g = d.gridIndex(10, 2, 1);
    std::vector<psi::Real> post(std::size_t(d.grid()), 0.0L);
    post[std::size_t(g)] = 1;
    const psi::AnswerBand band = psi::PosteriorAnswerBand(post, 0.95, d);
    for (int r = 0; r < 3; ++r) {
        ASSERT_EQ(band.lo[std::size_t(r)].size(), 9u);
        for (int ix = 0; ix < d.x.n; ++ix) {
            EXPECT_EQ(band.lo[std::size_t(r)][std::size_t(ix)], double(table.at(r - 1, g, ix))) << r << ' ' << ix;
            EXPECT_EQ(band.hi[std::size_t(r)][std::size_t(ix)], double(table.at(r - 1, g, ix))) << r << ' ' << ix;
        }
    }
}
