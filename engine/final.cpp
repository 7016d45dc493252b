#include "engine/final.h"

#include "model/fpcheck.h"

#include <cfenv>
#include <stdexcept>
#include <thread>
#include <string>

namespace psi {

TMarginals ComputeMarginals(const Real* p)
{
    // Each marginal is summed term by term from 0 in the stated loop order;
    // a maximum is replaced only by a strictly larger value.
    TMarginals m;
    for (int i = 0; i < kNMean; ++i) {
        Real s = 0.0L;
        for (int j = 0; j < kNSigma; ++j)
            for (int k = 0; k < kNCrtrn; ++k)
                s = s + p[gridIndex(i, j, k)];
        m.MargMean[i] = s;
        if (s > m.MaxMean)
            m.MaxMean = s;
    }
    for (int j = 0; j < kNSigma; ++j) {
        Real s = 0.0L;
        for (int i = 0; i < kNMean; ++i)
            for (int k = 0; k < kNCrtrn; ++k)
                s = s + p[gridIndex(i, j, k)];
        m.MargSigma[j] = s;
        if (s > m.MaxSigma)
            m.MaxSigma = s;
    }
    for (int k = 0; k < kNCrtrn; ++k) {
        Real s = 0.0L;
        for (int i = 0; i < kNMean; ++i)
            for (int j = 0; j < kNSigma; ++j)
                s = s + p[gridIndex(i, j, k)];
        m.MargCrtrn[k] = s;
        if (s > m.MaxCrtrn)
            m.MaxCrtrn = s;
    }
    return m;
}

namespace {

void checkRecords(SeriesRecords records, int series)
{
    for (int n = 0; n < kTrialsPerSeries; ++n) {
        const TTrialRec& t = records[std::size_t(n)];
        if (t.ixrec < 0 || t.ixrec >= kNX || t.irrec < -1 || t.irrec > 1)
            throw std::out_of_range("ComputeFinalEstimates: series " + std::to_string(series)
                                    + " record " + std::to_string(n + 1) + " has ix "
                                    + std::to_string(t.ixrec) + ", ir " + std::to_string(t.irrec));
    }
}

} // namespace

TFinalEstimates ComputeFinalEstimates(const Real* prior, SeriesRecords series1,
                                      SeriesRecords series2, TJointArrays* joint)
{
    checkRecords(series1, 1);
    checkRecords(series2, 2);
    FilledPFPsi();  // filled once for the process
    FpCheck check("ComputeFinalEstimates");

    // Joint likelihood: the prior times the 80 answer probabilities, in the
    // fixed order prior, series 1, series 2.  The grid points are independent,
    // so two threads share them; the total is then summed in grid order.
    std::vector<Real> lik(kGrid);
    auto likelihoods = [&](int g0, int g1) {
        std::feclearexcept(kTrappedFlags);
        for (int g = g0; g < g1; ++g) {
            Real l = prior[g];
            for (const SeriesRecords& series : {series1, series2})
                for (const TTrialRec& t : series)
                    l = l * PFPsi.row(t.irrec, g)[t.ixrec];
            lik[std::size_t(g)] = l;
        }
        return std::fetestexcept(kTrappedFlags);
    };
    int helperFlags = 0;
    std::thread helper([&] { helperFlags = likelihoods(kGrid / 2, kGrid); });
    const int flags = likelihoods(0, kGrid / 2);  // plain arithmetic: cannot throw
    helper.join();
    throwIfFpFlags(flags | helperFlags, "ComputeFinalEstimates");
    Real total = 0.0L;
    for (int g = 0; g < kGrid; ++g)
        total = total + lik[std::size_t(g)];
    // A division by the total, not a multiplication by its reciprocal.
    std::vector<Real> post(kGrid);
    for (int g = 0; g < kGrid; ++g)
        post[std::size_t(g)] = lik[std::size_t(g)] / total;

    TFinalEstimates est;
    est.Marg = ComputeMarginals(post.data());
    for (int i = 0; i < kNMean; ++i)
        est.EstMean = est.EstMean + MeanValue(i) * est.Marg.MargMean[i];
    for (int j = 0; j < kNSigma; ++j)
        est.EstSigma = est.EstSigma + SigmaValue(j) * est.Marg.MargSigma[j];
    for (int k = 0; k < kNCrtrn; ++k)
        est.EstCrtrn = est.EstCrtrn + CrtrnValue(k) * est.Marg.MargCrtrn[k];
    est.EstJND = JndOfSigma(est.EstSigma);
    est.MaxMean = est.Marg.MaxMean;
    est.MaxSigma = est.Marg.MaxSigma;
    est.MaxCrtrn = est.Marg.MaxCrtrn;
    check.done();

    if (joint) {
        joint->JointLik = std::move(lik);
        joint->JointPost = std::move(post);
    }
    return est;
}

TFinalEstimates ComputeFinalEstimates(const TPsi& Psi1, const TPsi& Psi2, TJointArrays* joint)
{
    return ComputeFinalEstimates(&Psi1.Prior()[0][0][0], seriesRecords(Psi1), seriesRecords(Psi2),
                                 joint);
}

} // namespace psi
