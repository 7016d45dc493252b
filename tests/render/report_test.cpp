// The numbers behind the report's pictures.
#include "render/report.h"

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

