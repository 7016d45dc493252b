#pragma once
// How uncertain the final estimates are: the posterior standard deviation
// and an equal-tailed credible interval of each marginal of the combined
// posterior of both series.
//
// A marginal is read as a density that is constant on cells of the grid's
// step centred on each grid value (the Mean's cell of 200 is 199..201), but
// the first and last cells end at the grid's end values (the cell of 170
// is 170..171), so its distribution function rises linearly inside each
// cell and no interval reaches beyond the grid.  The interval
// at level L runs from the inverse of that function at (1 - L)/2 to the
// inverse at (1 + L)/2, each the smallest value where the function reaches
// the share.  The JND interval (and SD) is the Sigma one times the JND
// factor, as the JND estimate is.
#include "engine/final.h"
#include "model/model.h"

namespace psi {

inline constexpr Real kDefaultLevel = 0.95L;

// A marginal with more than this share of its mass in the first or the
// last cell of its grid is at the grid's edge: the grid cuts off where the
// observer may be, and the estimate and its interval are too certain.
inline constexpr Real kEdgeShare = 0.01L;

// Spread of one marginal: posterior mean, SD and interval, in pixels, and
// whether it is at the grid's edge.
struct TSpread {
    Real mean = 0;
    Real sd = 0;
    Real lo = 0;
    Real hi = 0;
    bool edge = false;
};

struct TIntervals {
    Real level = kDefaultLevel;
    TSpread Mean, Sigma, JND, Crtrn;
    // With a lapse grid.  Never flagged at an edge: the lapse grid is the
    // range the prior allows, not a cut, and 80 answers leave its posterior
    // wide, with more than 1 % in the top cell as a rule.
    bool hasLapse = false;
    TSpread Lapse;
};

// One marginal p[0..n-1] over the grid values first, first + step, ...;
// `level` in (0, 1).  p must hold some mass and no negative or non-finite
// value; throws std::invalid_argument otherwise.
TSpread MarginalSpread(const Real* p, int n, Real first, Real step, Real level);

// The value below which the share q (0 < q < 1) of the marginal's mass lies,
// on the cell-wise linear distribution function.
Real MarginalQuantile(const Real* p, int n, Real first, Real step, Real q);

// All four from the marginals of the final estimates.
TIntervals ComputeIntervals(const TMarginals& m, Real level = kDefaultLevel);

// The default design's grids.
TGridAxis MeanAxis();
TGridAxis SigmaAxis();
TGridAxis CrtrnAxis();

} // namespace psi
