#include "engine/intervals.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace psi {

namespace {

// The mass of the marginal, summed in grid order; refuses what is not a
// distribution.
Real checkedMass(const Real* p, int n)
{
    if (n < 1)
        throw std::invalid_argument("marginal without cells");
    Real total = 0.0L;
    for (int c = 0; c < n; ++c) {
        if (!std::isfinite(p[c]) || p[c] < 0)
            throw std::invalid_argument("marginal value " + std::to_string(c) + " is not a probability");
        total = total + p[c];
    }
    if (!(total > 0) || !std::isfinite(total))
        throw std::invalid_argument("marginal without mass");
    return total;
}

// The cell of grid value c: a step wide and centred on the value, but the
// first and last cells end at the grid's end values, so no interval reaches
// beyond the grid.
Real cellLeft(int c, Real first, Real step)
{
    return c == 0 ? first : first + static_cast<Real>(c) * step - step / 2;
}
Real cellWidth(int c, int n, Real step)
{
    if (n == 1)
        return 0.0L;
    return c == 0 || c == n - 1 ? step / 2 : step;
}

Real quantile(const Real* p, int n, Real first, Real step, Real total, Real q)
{
    // The share is taken of the summed mass, which is 1 only up to rounding:
    // so the upper end stays inside the grid whatever the rounding.
    const Real target = q * total;
    Real below = 0.0L;  // mass of the cells left of cell c
    int last = 0;
    for (int c = 0; c < n; ++c) {
        if (p[c] > 0)
            last = c;
        const Real upTo = below + p[c];
        if (upTo >= target && p[c] > 0)
            return cellLeft(c, first, step) + cellWidth(c, n, step) * ((target - below) / p[c]);
        below = upTo;
    }
    return cellLeft(last, first, step) + cellWidth(last, n, step);  // not reached for q < 1
}

void checkShare(Real q, const char* what)
{
    if (!(q > 0 && q < 1))
        throw std::invalid_argument(std::string(what) + " must lie strictly between 0 and 1");
}

} // namespace

Real MarginalQuantile(const Real* p, int n, Real first, Real step, Real q)
{
    checkShare(q, "the share");
    return quantile(p, n, first, step, checkedMass(p, n), q);
}

TSpread MarginalSpread(const Real* p, int n, Real first, Real step, Real level)
{
    checkShare(level, "the level");
    const Real total = checkedMass(p, n);
    TSpread s;
    // The mean is summed as the final estimates sum it, so it is the estimate.
    for (int c = 0; c < n; ++c)
        s.mean = s.mean + (first + static_cast<Real>(c) * step) * p[c];
    Real var = 0.0L;
    for (int c = 0; c < n; ++c) {
        const Real d = first + static_cast<Real>(c) * step - s.mean;
        var = var + p[c] * d * d;
    }
    s.sd = sqrtl(var);
    s.lo = quantile(p, n, first, step, total, (1.0L - level) / 2);
    s.hi = quantile(p, n, first, step, total, (1.0L + level) / 2);
    s.edge = p[0] > kEdgeShare * total || p[n - 1] > kEdgeShare * total;
    return s;
}

TGridAxis MeanAxis() { return DefaultDesign().mean; }
TGridAxis SigmaAxis() { return DefaultDesign().sigma; }
TGridAxis CrtrnAxis() { return DefaultDesign().crtrn; }

TIntervals ComputeIntervals(const TMarginals& m, Real level)
{
    TIntervals r;
    r.level = level;
    auto spread = [level](const std::vector<Real>& p, TGridAxis a) {
        return MarginalSpread(p.data(), static_cast<int>(p.size()), a.first, a.step, level);
    };
    r.Mean = spread(m.MargMean, m.MeanAxis);
    r.Sigma = spread(m.MargSigma, m.SigmaAxis);
    r.Crtrn = spread(m.MargCrtrn, m.CrtrnAxis);
    r.JND = {JndOfSigma(r.Sigma.mean), JndOfSigma(r.Sigma.sd), JndOfSigma(r.Sigma.lo), JndOfSigma(r.Sigma.hi),
             r.Sigma.edge};
    if (!m.MargLapse.empty()) {
        r.hasLapse = true;
        r.Lapse = spread(m.MargLapse, m.LapseAxis);
        r.Lapse.edge = false;
    }
    return r;
}

} // namespace psi
