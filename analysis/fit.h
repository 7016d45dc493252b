#pragma once
// What the report checks a run's estimates by, computed from its records and
// its combined posterior: each series' estimates from its own posterior, the
// estimates after every trial, the joint posterior of Mean and Sigma with its
// highest-density region, the band of the answer probabilities over the
// posterior, and the goodness of fit (deviance and its
// posterior-predictive p-value).  No Qt.
#include "engine/final.h"
#include "engine/intervals.h"
#include "model/design.h"
#include "model/records.h"

#include <array>
#include <cstdint>
#include <vector>

namespace psi {

// One series alone, computed as the combined estimates are (prior times the
// series' answers, ComputeFinalEstimates), with the spread at `level`.
struct SeriesFit {
    TFinalEstimates est;
    TIntervals spread;
};
SeriesFit FitSeries(const Design& design, SeriesRecords records, Real level);

// The spread of one series' posterior after each of its trials: [n] after
// trial n + 1.  Each is FitSeries of the first n + 1 records, so the last
// equals FitSeries of the whole series.
std::vector<TIntervals> RunningSpread(const Design& design, SeriesRecords records, Real level);

// The combined posterior summed over Criterion: [i * sigma.n + j].
std::vector<Real> MeanSigmaPosterior(const std::vector<Real>& jointPost, const Design& design);
// The smallest cell mass that belongs to the highest-density region holding
// `share` of the mass: the cells at or above it, heaviest first, are the
// fewest that hold at least `share`.
Real HighestDensityThreshold(const std::vector<Real>& cells, Real share);

// The band that holds the middle `share` of the posterior's answer
// probabilities at each comparison length: lo[r][ix], hi[r][ix] for the
// answers r = 0, 1, 2 (ir -1, 0, +1).  `jointPost` is the combined
// posterior over the grid of `design`.
struct AnswerBand {
    std::array<std::vector<double>, 3> lo, hi;  // [r][ix]
};
AnswerBand PosteriorAnswerBand(const std::vector<Real>& jointPost, double share = 0.95,
                               const Design& design = DefaultDesign());

// Goodness of fit over both series, pooled per comparison: the deviance of
// the answer counts against the saturated model (each comparison's observed
// shares), at the posterior-mean Mean, Sigma and Criterion; and the
// posterior-predictive p-value: for each of `draws` grid points drawn from
// the posterior, answers simulated at the same comparisons with the same
// numbers of trials, the share of draws whose simulated deviance at the drawn
// point is at least that of the data at it.  The draws come from a fixed
// seed, so a run gives the same p each time.
inline constexpr int kFitDraws = 1000;
inline constexpr std::uint64_t kFitSeed = 20261216;
struct FitCheck {
    Real deviance = 0;
    double p = 1;  // a whole number of thousandths with kFitDraws draws
    int draws = 0;
};
// Answer counts [ix][ir + 1] of both series.
std::vector<std::array<int, 3>> AnswerCounts(const Design& design, SeriesRecords series1, SeriesRecords series2);
// The deviance of `counts` against answer probabilities prob(ix) = {P(-1), P(0), P(+1)}.
Real CountsDeviance(const std::vector<std::array<int, 3>>& counts, const std::vector<std::array<Real, 3>>& prob);
FitCheck CheckFit(const Design& design, SeriesRecords series1, SeriesRecords series2, const TFinalEstimates& est,
                  const std::vector<Real>& jointPost, int draws = kFitDraws, std::uint64_t seed = kFitSeed);

} // namespace psi
