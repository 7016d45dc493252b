/*
 * Turns the recorded answers of two series into a normalised joint posterior, its marginals and
 * the expected parameter values. The records are checked first, because their indices pick the
 * table columns that are multiplied into the prior cell by cell. Two threads fill disjoint halves
 * of one likelihood array, then a single thread does the summing, normalising and reducing. The
 * marginals are computed before the estimates, which are weighted sums over them.
 */
#include "engine/final.h"

#include "model/fpcheck.h"

#include <cfenv>
#include <stdexcept>
#include <thread>
#include <string>

namespace psi {

// Sums the values as given, without normalising, so they come out as probabilities only if p
// already adds up to 1. p must hold lapseCells() blocks of grid() values.
TMarginals ComputeMarginals(const Real* p, const Design& d)
{
    // Each marginal is summed term by term from 0 in the stated loop order
    // (the lapse values outermost); a maximum is replaced only by a strictly
    // larger value.
    TMarginals m;
    m.MeanAxis = d.mean;
    m.SigmaAxis = d.sigma;
    m.CrtrnAxis = d.crtrn;
    // Replaces the default lengths from the struct, so each marginal has as many entries as its
    // axis in this design.
    m.MargMean.assign(std::size_t(d.mean.n), 0.0L);
    m.MargSigma.assign(std::size_t(d.sigma.n), 0.0L);
    m.MargCrtrn.assign(std::size_t(d.crtrn.n), 0.0L);
    const int layers = d.lapseCells();
    const std::size_t grid = std::size_t(d.grid());
    auto at = [&](int l, int i, int j, int k) { return p[std::size_t(l) * grid + std::size_t(d.gridIndex(i, j, k))]; };
    for (int i = 0; i < d.mean.n; ++i) {
        Real s = 0.0L;
        for (int l = 0; l < layers; ++l)
            for (int j = 0; j < d.sigma.n; ++j)
                for (int k = 0; k < d.crtrn.n; ++k)
                    s = s + at(l, i, j, k);
        m.MargMean[std::size_t(i)] = s;
        if (s > m.MaxMean)
            m.MaxMean = s;
    }
    for (int j = 0; j < d.sigma.n; ++j) {
        Real s = 0.0L;
        for (int l = 0; l < layers; ++l)
            for (int i = 0; i < d.mean.n; ++i)
                for (int k = 0; k < d.crtrn.n; ++k)
                    s = s + at(l, i, j, k);
        m.MargSigma[std::size_t(j)] = s;
        if (s > m.MaxSigma)
            m.MaxSigma = s;
    }
    for (int k = 0; k < d.crtrn.n; ++k) {
        Real s = 0.0L;
        for (int l = 0; l < layers; ++l)
            for (int i = 0; i < d.mean.n; ++i)
                for (int j = 0; j < d.sigma.n; ++j)
                    s = s + at(l, i, j, k);
        m.MargCrtrn[std::size_t(k)] = s;
        if (s > m.MaxCrtrn)
            m.MaxCrtrn = s;
    }
    // Without a lapse grid MargLapse stays empty, and the EstLapse loop in ComputeFinalEstimates
    // relies on that to run zero times.
    if (d.lapseGrid()) {
        m.LapseAxis = d.lapses;
        m.MargLapse.assign(std::size_t(d.lapses.n), 0.0L);
        for (int l = 0; l < layers; ++l) {
            Real s = 0.0L;
            for (std::size_t g = 0; g < grid; ++g)
                s = s + p[std::size_t(l) * grid + g];
            m.MargLapse[std::size_t(l)] = s;
            if (s > m.MaxLapse)
                m.MaxLapse = s;
        }
    }
    return m;
}

namespace {

// Must run before the table columns are looked up, since ixrec and irrec index them directly.
// Record numbers in the message count from 1.
void checkRecords(SeriesRecords records, int series, const Design& d)
{
    for (std::size_t n = 0; n < records.size(); ++n) {
        const TTrialRec& t = records[n];
        if (t.ixrec < 0 || t.ixrec >= d.x.n || t.irrec < -1 || t.irrec > 1)
            throw std::out_of_range("ComputeFinalEstimates: series " + std::to_string(series)
                                    + " record " + std::to_string(n + 1) + " has ix "
                                    + std::to_string(t.ixrec) + ", ir " + std::to_string(t.irrec));
    }
}

} // namespace

TFinalEstimates ComputeFinalEstimates(const Design& design, const Real* prior, SeriesRecords series1,
                                      SeriesRecords series2, TJointArrays* joint)
{
    checkRecords(series1, 1, design);
    checkRecords(series2, 2, design);
    const ModelTable& table = FilledTable(design);  // filled once for the process
    FpCheck check("ComputeFinalEstimates");
    const int grid = design.grid();
    const int cells = design.cells();

    // Joint likelihood: the prior times the answer probabilities, in the
    // fixed order prior, series 1, series 2.  The grid points are independent,
    // so two threads share them; the total is then summed in grid order.
    std::vector<Real> lik(static_cast<std::size_t>(cells));
    // Each record's table column for every Mean, in record order.
    const int block = design.sigma.n * design.crtrn.n;
    const std::size_t stride = table.stride();
    // Flattened as record * mean.n + Mean: with 3 Means, record 2 at Mean 1 (both from 0) is entry
    // 7.
    std::vector<const Real*> columns;
    for (const SeriesRecords& series : {series1, series2})
        for (const TTrialRec& t : series)
            for (int i = 0; i < design.mean.n; ++i)
                columns.push_back(table.column(t.irrec, i, t.ixrec));
    const std::size_t records = series1.size() + series2.size();
    auto likelihoods = [&](int c0, int c1) {
        // Floating-point flags belong to each thread, so each half clears its own and returns what
        // it raised.
        std::feclearexcept(kTrappedFlags);
        for (int c = c0; c < c1; ++c) {
            // Splits c into lapse layer, Mean and the place within that Mean's block. With block
            // 20 and grid 60, cell 85 is layer 1, g = 25, Mean 1, entry 5 of the column.
            const int g = c % grid;
            const int i = g / block;
            const std::size_t at = std::size_t(g % block) * stride;
            // With no records the product stays the prior, which is then merely normalised.
            Real l = prior[c];
            if (design.lapseGrid()) {
                // Each answer's probability at this cell's lapse rate.
                const Real lambda = design.lapses.value(c / grid);
                for (std::size_t t = 0; t < records; ++t)
                    l = l * WithLapse(columns[t * std::size_t(design.mean.n) + std::size_t(i)][at], lambda);
            } else {
                for (std::size_t t = 0; t < records; ++t)
                    l = l * columns[t * std::size_t(design.mean.n) + std::size_t(i)][at];
            }
            lik[std::size_t(c)] = l;
        }
        return std::fetestexcept(kTrappedFlags);
    };
    // Written by the helper alone and read only after join(). An odd count gives the helper the
    // extra cell: 5 cells split into 0..1 and 2..4.
    int helperFlags = 0;
    std::thread helper([&] { helperFlags = likelihoods(cells / 2, cells); });
    const int flags = likelihoods(0, cells / 2);  // plain arithmetic: cannot throw
    helper.join();
    throwIfFpFlags(flags | helperFlags, "ComputeFinalEstimates");
    Real total = 0.0L;
    for (int c = 0; c < cells; ++c)
        total = total + lik[std::size_t(c)];
    // A division by the total, not a multiplication by its reciprocal.
    std::vector<Real> post(static_cast<std::size_t>(cells));
    for (int c = 0; c < cells; ++c)
        post[std::size_t(c)] = lik[std::size_t(c)] / total;

    TFinalEstimates est;
    est.Marg = ComputeMarginals(post.data(), design);
    // Posterior expectation: grid values 1, 2, 3 with marginals 0.2, 0.5, 0.3 give 0.2 + 1.0 + 0.9
    // = 2.1.
    for (int i = 0; i < design.mean.n; ++i)
        est.EstMean = est.EstMean + design.mean.value(i) * est.Marg.MargMean[std::size_t(i)];
    for (int j = 0; j < design.sigma.n; ++j)
        est.EstSigma = est.EstSigma + design.sigma.value(j) * est.Marg.MargSigma[std::size_t(j)];
    for (int k = 0; k < design.crtrn.n; ++k)
        est.EstCrtrn = est.EstCrtrn + design.crtrn.value(k) * est.Marg.MargCrtrn[std::size_t(k)];
    for (std::size_t l = 0; l < est.Marg.MargLapse.size(); ++l)
        est.EstLapse = est.EstLapse + design.lapses.value(int(l)) * est.Marg.MargLapse[l];
    est.EstJND = JndOfSigma(est.EstSigma);
    est.MaxMean = est.Marg.MaxMean;
    est.MaxSigma = est.Marg.MaxSigma;
    est.MaxCrtrn = est.Marg.MaxCrtrn;
    check.done();

    // Filled only after the checks, so an exception from them leaves the caller's arrays
    // untouched. The vectors are moved out, so lik and post must not be read below.
    if (joint) {
        joint->JointLik = std::move(lik);
        joint->JointPost = std::move(post);
    }
    return est;
}

// Design and prior come from Psi1 alone; Psi2 contributes just its records, which are checked and
// looked up against Psi1's design, so both engines need the same stimulus grid.
TFinalEstimates ComputeFinalEstimates(const TPsi& Psi1, const TPsi& Psi2, TJointArrays* joint)
{
    return ComputeFinalEstimates(Psi1.design(), Psi1.Prior().data(), seriesRecords(Psi1), seriesRecords(Psi2),
                                 joint);
}

} // namespace psi
