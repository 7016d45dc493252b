/*
 * Checks a run's estimates against its own records and posterior. FitSeries and RunningSpread redo
 * the estimation on part of the records, while the posterior functions reduce a joint posterior to
 * cells, a threshold or a band. CheckFit ties the rest together: it pools the answers with
 * AnswerCounts, measures them with CountsDeviance, and repeats that measure on answers simulated
 * from posterior draws. Nothing is kept here between calls, and the posterior arrays must use the
 * index layout of the design passed with them.
 */
#include "analysis/fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <utility>

namespace psi {

SeriesFit FitSeries(const Design& design, SeriesRecords records, Real level)
{
    const std::vector<Real> prior = PriorOf(design);
    SeriesFit f;
    // The empty second series adds no answers, so the posterior is the prior times this series
    // alone.
    f.est = ComputeFinalEstimates(design, prior.data(), records, SeriesRecords());
    f.spread = ComputeIntervals(f.est.Marg, level);
    return f;
}

// Starts again from the prior for each prefix, so 40 records cost 40 full FitSeries calls; no
// records give an empty result.
std::vector<TIntervals> RunningSpread(const Design& design, SeriesRecords records, Real level)
{
    std::vector<TIntervals> out;
    out.reserve(records.size());
    for (std::size_t n = 1; n <= records.size(); ++n)
        out.push_back(FitSeries(design, records.first(n), level).spread);
    return out;
}

// Takes one weight per grid point, with no lapse dimension, because an index into jointPost is
// used directly as the grid point of the model table.
AnswerBand PosteriorAnswerBand(const std::vector<Real>& jointPost, double share, const Design& design)
{
    // The grid points that carry all but 1e-9 of the mass, heaviest first:
    // a posterior after 80 answers is concentrated, so these are few.
    std::vector<int> points(jointPost.size());
    std::iota(points.begin(), points.end(), 0);
    std::sort(points.begin(), points.end(),
              [&](int a, int b) { return jointPost[std::size_t(a)] > jointPost[std::size_t(b)]; });
    Real total = 0;
    for (const Real w : jointPost)
        total += w;
    Real kept = 0;
    std::size_t n = 0;
    while (n < points.size() && kept < total * (1 - 1e-9L))
        kept += jointPost[std::size_t(points[n++])];
    // If all weights are zero the loop stops at n = 0; one point is kept so that front() and
    // back() below have an element.
    points.resize(std::max<std::size_t>(n, 1));

    const ModelTable& table = FilledTable(design);
    AnswerBand band;
    std::vector<std::pair<double, double>> values(points.size());  // probability, weight
    for (int r = 0; r < 3; ++r) {
        band.lo[std::size_t(r)].assign(std::size_t(design.x.n), 0.0);
        band.hi[std::size_t(r)].assign(std::size_t(design.x.n), 0.0);
        for (int ix = 0; ix < design.x.n; ++ix) {
            for (std::size_t m = 0; m < points.size(); ++m)
                values[m] = {double(table.at(r - 1, points[m], ix)), double(jointPost[std::size_t(points[m])])};
            std::sort(values.begin(), values.end());
            // The tails are cut from the kept mass, not from 1. With share 0.95 and kept 1 the
            // bounds are 0.025 and 0.975: probabilities 0.1, 0.2, 0.3 with weights 0.02, 0.5, 0.48
            // accumulate to 0.02, 0.52, 1.0, so lo is 0.2 and hi is 0.3.
            const double low = double(kept) * (1 - share) / 2, high = double(kept) * (1 + share) / 2;
            double below = 0;
            // Start from the extremes: the weights are summed again in another order and
            // precision, and rounding may keep the sum just short of a bound.
            band.lo[std::size_t(r)][std::size_t(ix)] = values.front().first;
            band.hi[std::size_t(r)][std::size_t(ix)] = values.back().first;
            bool loSet = false;
            for (const auto& [v, w] : values) {
                below += w;
                if (!loSet && below >= low) {
                    band.lo[std::size_t(r)][std::size_t(ix)] = v;
                    loSet = true;
                }
                if (below >= high) {
                    band.hi[std::size_t(r)][std::size_t(ix)] = v;
                    break;
                }
            }
        }
    }
    return band;
}

// The posterior must have the lapse values already summed out. Rows run over Mean: with 5 Sigma
// values, i = 2 and j = 3 land in cell 13.
std::vector<Real> MeanSigmaPosterior(const std::vector<Real>& jointPost, const Design& d)
{
    std::vector<Real> cells(std::size_t(d.mean.n * d.sigma.n), 0.0L);
    for (int i = 0; i < d.mean.n; ++i)
        for (int j = 0; j < d.sigma.n; ++j) {
            Real s = 0.0L;
            for (int k = 0; k < d.crtrn.n; ++k)
                s = s + jointPost[std::size_t(d.gridIndex(i, j, k))];
            cells[std::size_t(i * d.sigma.n + j)] = s;
        }
    return cells;
}

// With cells 0.1, 0.5, 0.4 and share 0.8, the sum runs 0.5, then 0.9, and 0.4 is returned. Cells
// tied with the threshold all count as inside the region.
Real HighestDensityThreshold(const std::vector<Real>& cells, Real share)
{
    std::vector<Real> sorted = cells;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    const Real total = std::accumulate(sorted.begin(), sorted.end(), 0.0L);
    Real kept = 0.0L;
    for (const Real m : sorted) {
        kept += m;
        if (kept >= share * total)
            return m;
    }
    // Reached for a share above 1, where every cell belongs, or for no cells at all.
    return sorted.empty() ? 0.0L : sorted.back();
}

// The answers -1, 0, +1 go to places 0, 1, 2. Both lookups use at(), so an index outside the grid
// or the answers throws std::out_of_range; a negative one becomes a huge unsigned number and
// throws too.
std::vector<std::array<int, 3>> AnswerCounts(const Design& design, SeriesRecords series1, SeriesRecords series2)
{
    std::vector<std::array<int, 3>> counts(std::size_t(design.x.n), {0, 0, 0});
    for (const SeriesRecords& series : {series1, series2})
        for (const TTrialRec& t : series)
            ++counts.at(std::size_t(t.ixrec)).at(std::size_t(t.irrec + 1));
    return counts;
}

// Twice the sum of k ln(k / expected). Ten trials with counts 5, 5, 0 and probabilities 0.25, 0.5,
// 0.25 give 2 * 5 ln 2, about 6.93. A comparison without trials adds nothing.
Real CountsDeviance(const std::vector<std::array<int, 3>>& counts, const std::vector<std::array<Real, 3>>& prob)
{
    Real d = 0.0L;
    for (std::size_t ix = 0; ix < counts.size(); ++ix) {
        const int n = counts[ix][0] + counts[ix][1] + counts[ix][2];
        for (std::size_t r = 0; r < 3; ++r) {
            const int k = counts[ix][r];
            if (k == 0)
                continue;  // 0 ln 0 = 0
            // An answer that occurred though its probability is 0 makes the deviance infinite;
            // written as a negation, the test catches NaN as well.
            if (!(prob[ix][r] > 0.0L))
                return std::numeric_limits<Real>::infinity();
            d += Real(k) * std::log(Real(k) / (Real(n) * prob[ix][r]));
        }
    }
    return 2.0L * d;
}

namespace {

// A uniform number in [0, 1) from the engine's top 53 bits: the same on
// every platform (std's distributions are not).
Real uniform(std::mt19937_64& gen)
{
    // Shifting out 11 of the 64 bits leaves at most 2^53 - 1, so the result stays below 1.
    return Real(gen() >> 11) * 0x1p-53L;
}

} // namespace

FitCheck CheckFit(const Design& design, SeriesRecords series1, SeriesRecords series2, const TFinalEstimates& est,
                  const std::vector<Real>& jointPost, int draws, std::uint64_t seed)
{
    const std::vector<std::array<int, 3>> counts = AnswerCounts(design, series1, series2);
    const std::size_t nx = counts.size();
    std::vector<std::array<Real, 3>> prob(nx);
    for (std::size_t ix = 0; ix < nx; ++ix) {
        // With the model's lapse rate (the estimate, with a lapse grid).
        const Real lapse = design.lapseGrid() ? est.EstLapse : design.lapse;
        const AnswerProbs a = ModelProbs(design.x.value(int(ix)), est.EstMean, est.EstSigma, est.EstCrtrn);
        prob[ix] = {WithLapse(a.less, lapse), WithLapse(a.equal, lapse), WithLapse(a.more, lapse)};
    }
    FitCheck fit;
    // Has to be taken before the simulation, which overwrites prob with the probabilities at each
    // drawn cell.
    fit.deviance = CountsDeviance(counts, prob);
    fit.draws = draws;

    std::vector<Real> cdf(jointPost.size());
    std::partial_sum(jointPost.begin(), jointPost.end(), cdf.begin());
    const ModelTable& table = FilledTable(design);
    // Each draw uses one number for the cell and then one per simulated trial. Changing that order
    // changes the p-values although the seed stays the same.
    std::mt19937_64 gen(seed);
    std::vector<std::array<int, 3>> simulated(nx);
    int atLeast = 0;
    for (int s = 0; s < draws; ++s) {
        // Scaled by the last running sum, so the posterior need not add up to exactly 1; it must
        // not be empty when there are draws.
        const Real u = uniform(gen) * cdf.back();
        // Takes the first cell whose running sum exceeds u. With sums 0.2, 0.2, 0.7, 1.0 and u =
        // 0.2 that is cell 2, so the weightless cell 1 is skipped. The minimum holds the index in
        // range should u round up to the last sum.
        const int c = int(std::min<std::ptrdiff_t>(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin(),
                                                   std::ptrdiff_t(cdf.size()) - 1));
        // A cell of a lapse grid: a grid point and a lapse value.
        const int g = c % design.grid();
        const Real lapse = design.lapseGrid() ? design.lapses.value(c / design.grid()) : 0.0L;
        for (std::size_t ix = 0; ix < nx; ++ix) {
            for (int r = 0; r < 3; ++r)
                prob[ix][std::size_t(r)] = WithLapse(table.at(r - 1, g, int(ix)), lapse);
            simulated[ix] = {0, 0, 0};
            const int n = counts[ix][0] + counts[ix][1] + counts[ix][2];
            for (int t = 0; t < n; ++t) {
                const Real v = uniform(gen);
                // With probabilities 0.2, 0.5, 0.3, a v of 0.6 counts as place 1 and 0.75 as place
                // 2.
                ++simulated[ix][v < prob[ix][0] ? 0 : v < prob[ix][0] + prob[ix][1] ? 1 : 2];
            }
        }
        // Both deviances use the drawn cell's probabilities, not the estimates behind
        // fit.deviance.
        if (CountsDeviance(simulated, prob) >= CountsDeviance(counts, prob))
            ++atLeast;
    }
    fit.p = draws > 0 ? double(atLeast) / double(draws) : 1.0;
    return fit;
}

} // namespace psi
