#pragma once
// What an experiment records, shared by the engine, the run, the file
// formats and the tools.  Plain types only: a reader of the files needs none
// of the engine's machinery.
//
// Three index orders meet here and in the engine, each the natural one of
// its owner: grid arrays are [i][j][k] (Mean, Sigma, Criterion; k fastest);
// the response table is [ir][i][j][k][ix] (ix fastest, so one grid point's
// 31 stimuli are contiguous); the engine's accessor PPost(i, j, k, ix, ir)
// keeps the grid indices first, like the grid arrays it is read against.
#include "model/design.h"
#include "model/model.h"

#include <array>
#include <span>
#include <vector>

namespace psi {

// The default design's trials.
inline constexpr int kTrialsPerSeries = 40;
inline constexpr int kTrials = 2 * kTrialsPerSeries;  // 80
// The most trials a series of any procedure runs.
inline constexpr int kMaxTrialsPerSeries = 1000;

// One trial of a series, as the results file holds it.
struct TTrialRec {
    int ixrec = 0;  // stimulus index 0..30
    int irrec = 0;  // answer code -1, 0, +1
    friend bool operator==(const TTrialRec&, const TTrialRec&) = default;
};

// The records of one series, in trial order.
using SeriesRecords = std::span<const TTrialRec>;

// SeriesOrder[1..trials] (index 0 unused): the series, 1 or 2, of each
// trial; 81 entries for the default design.
using SeriesOrderArray = std::vector<int>;

// One answered trial as the experiment numbers it.
struct AnsweredTrial {
    int trial = 0;   // 1..80
    int series = 0;  // 1 or 2
    int record = 0;  // 1..40 within the series
    int ix = 0;      // stimulus index
    int ir = 0;      // answer code -1, 0, +1
    friend bool operator==(const AnsweredTrial&, const AnsweredTrial&) = default;
};

// The prior of every series: uniform over the grid (and the lapse values).
inline Real UniformPriorValue(const Design& design = DefaultDesign())
{
    return 1.0L / static_cast<Real>(design.cells());
}

// The prior over the design's cells: uniform, or with a given lapse prior
// that weight times the uniform value of the grid.
inline std::vector<Real> PriorOf(const Design& design)
{
    if (design.lapsePrior.empty())
        return std::vector<Real>(std::size_t(design.cells()), UniformPriorValue(design));
    std::vector<Real> prior;
    prior.reserve(std::size_t(design.cells()));
    const Real grid = static_cast<Real>(design.grid());
    for (const Real w : design.lapsePrior)
        prior.insert(prior.end(), std::size_t(design.grid()), w / grid);
    return prior;
}

} // namespace psi
