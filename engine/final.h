#pragma once
// Final estimates over both series.
//
// The 80 recorded answers (series 1 then series 2, each in trial order) are
// multiplied into one joint likelihood over the grid, starting from the
// prior; it is normalised to JointPost, reduced to the three marginals, and
// the expected Mean, Sigma and Criterion (and the 75 % JND from Sigma) are
// taken.  The marginal sums use the same order as the posterior plots.
#include "model/model.h"
#include "engine/tpsi.h"

#include <span>
#include <vector>

namespace psi {

// Marginals of a grid distribution with their largest elements.
struct TMarginals {
    Real MargMean[kNMean]{};
    Real MargSigma[kNSigma]{};
    Real MargCrtrn[kNCrtrn]{};
    Real MaxMean = 0;
    Real MaxSigma = 0;
    Real MaxCrtrn = 0;
};

// `p` is a grid distribution in [i][j][k] order (kGrid values).
TMarginals ComputeMarginals(const Real* p);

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


// From a prior (kGrid values) and the 40 records of each series.  Throws
// std::out_of_range for a record outside ix 0..30 / ir -1..1.
TFinalEstimates ComputeFinalEstimates(const Real* prior, SeriesRecords series1,
                                      SeriesRecords series2, TJointArrays* joint = nullptr);

// From the two engines: Psi1.Prior() and Trials()[1..40] of both.
TFinalEstimates ComputeFinalEstimates(const TPsi& Psi1, const TPsi& Psi2,
                                      TJointArrays* joint = nullptr);

// Records 1..40 of an engine as a span.
inline SeriesRecords seriesRecords(const TPsi& psi)
{
    return SeriesRecords(psi.Trials().data() + 1, kTrialsPerSeries);
}

} // namespace psi
