#pragma once
// Final estimates over both series.
//
// The recorded answers (series 1 then series 2, each in trial order) are
// multiplied into one joint likelihood over the grid, starting from the
// prior; it is normalised to JointPost, reduced to the three marginals, and
// the expected Mean, Sigma and Criterion (and the 75 % JND from Sigma) are
// taken.  The marginal sums use the same order as the posterior plots.
#include "model/model.h"
#include "engine/tpsi.h"

#include <span>
#include <vector>

namespace psi {

// Marginals of a grid distribution with their largest elements, and the
// grids they are over.
struct TMarginals {
    std::vector<Real> MargMean = std::vector<Real>(kNMean);
    std::vector<Real> MargSigma = std::vector<Real>(kNSigma);
    std::vector<Real> MargCrtrn = std::vector<Real>(kNCrtrn);
    Real MaxMean = 0;
    Real MaxSigma = 0;
    Real MaxCrtrn = 0;
    TGridAxis MeanAxis = DefaultDesign().mean;
    TGridAxis SigmaAxis = DefaultDesign().sigma;
    TGridAxis CrtrnAxis = DefaultDesign().crtrn;
    // With a lapse grid: the lapse rate's marginal (else empty, n = 0).
    std::vector<Real> MargLapse;
    Real MaxLapse = 0;
    TGridAxis LapseAxis{0, 0.0L, 1.0L};
};

// `p` is a grid distribution of `design` in [i][j][k] order ([l][i][j][k]
// with a lapse grid; each marginal adds the lapse values' sums in order).
TMarginals ComputeMarginals(const Real* p, const Design& design = DefaultDesign());

// The 75 % JND of a Gaussian with standard deviation Sigma: the distance from
// the mean to its third quartile, z(0.75) = 0.67449 (to the five decimals the
// program has always used), times Sigma.
inline constexpr Real kJndPerSigma = 0.67449L;
inline Real JndOfSigma(Real sigma)
{
    return kJndPerSigma * sigma;
}

struct TFinalEstimates {
    Real EstMean = 0;
    Real EstSigma = 0;
    Real EstJND = 0;
    Real EstCrtrn = 0;
    Real EstLapse = 0;  // with a lapse grid
    Real MaxMean = 0;
    Real MaxSigma = 0;
    Real MaxCrtrn = 0;
    TMarginals Marg;  // MargMean, MargSigma, MargCrtrn of JointPost
};

// The unnormalised and normalised joint posterior, for callers that want them.
struct TJointArrays {
    std::vector<Real> JointLik;
    std::vector<Real> JointPost;
};


// From a prior (design.cells() values) and the records of each series (any
// number, the answers so far).  Throws std::out_of_range for a record
// outside the design's stimuli or ir -1..1.
TFinalEstimates ComputeFinalEstimates(const Design& design, const Real* prior, SeriesRecords series1,
                                      SeriesRecords series2, TJointArrays* joint = nullptr);
// The default design's.
inline TFinalEstimates ComputeFinalEstimates(const Real* prior, SeriesRecords series1, SeriesRecords series2,
                                             TJointArrays* joint = nullptr)
{
    return ComputeFinalEstimates(DefaultDesign(), prior, series1, series2, joint);
}

// From the two engines: Psi1.Prior() and the recorded trials of both.
TFinalEstimates ComputeFinalEstimates(const TPsi& Psi1, const TPsi& Psi2,
                                      TJointArrays* joint = nullptr);

// The recorded trials of an engine (1..NTrial()) as a span.
inline SeriesRecords seriesRecords(const TPsi& psi)
{
    return SeriesRecords(psi.Trials().data() + 1, std::size_t(psi.NTrial()));
}

} // namespace psi
