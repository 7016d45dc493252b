// The general path (lapse grid, marginal choice) against a plain
// implementation written from the model's definition: long double, no
// table, no screen, no double precision.
#include "engine/final.h"
#include "engine/general.h"
#include "engine/intervals.h"
#include "engine/tpsi.h"
#include "engine/tpsistate.h"
#include "tests/engine/kernelvariants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using psi::Design;
using psi::Real;

struct Plain {
    const Design& d;
    std::vector<Real> probs;  // [x][r + 1][g], ModelProbs

    explicit Plain(const Design& design) : d(design)
    {
        const int G = d.grid();
        probs.resize(std::size_t(d.x.n) * 3 * std::size_t(G));
        for (int x = 0; x < d.x.n; ++x)
            for (int i = 0; i < d.mean.n; ++i)
                for (int j = 0; j < d.sigma.n; ++j)
                    for (int k = 0; k < d.crtrn.n; ++k) {
                        const psi::AnswerProbs a =
                            psi::ModelProbs(d.x.value(x), d.mean.value(i), d.sigma.value(j), d.crtrn.value(k));
                        const int g = d.gridIndex(i, j, k);
                        prob(x, -1, g) = psi::WithLapse(a.less, d.lapse);
                        prob(x, 0, g) = psi::WithLapse(a.equal, d.lapse);
                        prob(x, 1, g) = psi::WithLapse(a.more, d.lapse);
                    }
    }
    Real& prob(int x, int r, int g) { return probs[(std::size_t(x) * 3 + std::size_t(r + 1)) * std::size_t(d.grid()) + std::size_t(g)]; }
    Real lambda(int l) const { return d.lapseGrid() ? d.lapses.value(l) : 0.0L; }
    Real cellProb(int x, int r, int c) { return psi::WithLapse(prob(x, r, c % d.grid()), lambda(c / d.grid())); }

    // The bin of cell c in the marginal of the parameters of interest.
    int bin(int c, unsigned interest) const
    {
        const int g = c % d.grid(), l = c / d.grid();
        const int i = g / (d.sigma.n * d.crtrn.n), j = g / d.crtrn.n % d.sigma.n, k = g % d.crtrn.n;
        int b = interest & Design::kLapse ? l : 0;
        b = b * d.mean.n + (interest & Design::kMean ? i : 0);
        b = b * d.sigma.n + (interest & Design::kSigma ? j : 0);
        return b * d.crtrn.n + (interest & Design::kCrtrn ? k : 0);
    }

    std::vector<Real> expectedEntropies(const std::vector<Real>& q)
    {
        const unsigned interest = psi::ChoiceInterest(d);
        std::vector<Real> out;
        for (int x = 0; x < d.x.n; ++x) {
            Real pr[3] = {}, h[3] = {};
            for (int r = -1; r <= 1; ++r) {
                std::vector<Real> m(std::size_t(d.cells()), 0.0L);
                for (int c = 0; c < d.cells(); ++c) {
                    const Real v = q[std::size_t(c)] * cellProb(x, r, c);
                    pr[r + 1] += v;
                    m[std::size_t(bin(c, interest))] += v;
                }
                for (const Real v : m)
                    if (v > 0)
                        h[r + 1] -= v / pr[r + 1] * logl(v / pr[r + 1]);
            }
            const Real total = pr[0] + pr[1] + pr[2];
            out.push_back((h[0] * pr[0] + h[1] * pr[1] + h[2] * pr[2]) / total);
        }
        return out;
    }

    int choice(const std::vector<Real>& ee) const
    {
        int best = 0;
        for (int x = 1; x < d.x.n; ++x)
            if (ee[std::size_t(x)] < ee[std::size_t(best)])
                best = x;
        for (int x = 0; x < d.x.n; ++x)
            if (ee[std::size_t(x)] <= ee[std::size_t(best)] + psi::kChoiceTie)
                return x;
        return best;
    }

    std::vector<Real> update(const std::vector<Real>& q, int x, int r)
    {
        std::vector<Real> out(q.size());
        Real sum = 0.0L;
        for (int c = 0; c < d.cells(); ++c) {
            out[std::size_t(c)] = q[std::size_t(c)] * cellProb(x, r, c);
            sum = sum + out[std::size_t(c)];
        }
        const Real inverse = 1.0L / sum;
        for (Real& v : out)
            v = v * inverse;
        return out;
    }
};

Design smallDesign(int lapseValues, Design::ChooseBy by, unsigned interest, Real meanStep = 1.0L)
{
    Design d;
    d.mean = {int(20 / meanStep) + 1, 190.0L, meanStep};
    d.sigma = {8, 1.0L, 1.0L};
    d.crtrn = {6, 1.0L, 1.0L};
    d.x = {11, 190.0L, 2.0L};
    if (lapseValues > 0)
        d.lapses = {lapseValues, 0.0L, 0.03L};
    d.chooseBy = by;
    d.interest = interest;
    return d;
}

// Each choice and each updated posterior of whole runs: the engine's
// stimulus is the plain one's, its expected entropies agree to 1e-12, and
// its posterior (kept in double precision) has the plain update's values
// to 1e-12, relative.
void checkRuns(const Design& d, int runs, int* choices)
{
    Plain plain(d);
    for (int run = 0; run < runs; ++run) {
        psi::TPsi psi(d);
        psi.UseHelperThread = run % 2 == 0;
        std::vector<Real> q = psi.Posterior();
        std::mt19937_64 rng(std::uint64_t(run) + 1);
        const Real truth[3] = {194.5L + run % 5 * 2.3L, 2.5L + run % 3, 2.0L + run % 2};
        for (int t = 0; t < d.trialsPerSeries; ++t) {
            psi.SelectNextX();
            const std::vector<Real> ee = plain.expectedEntropies(q);
            ASSERT_EQ(psi.X(), plain.choice(ee)) << "run " << run << " trial " << t + 1;
            for (int x = 0; x < d.x.n; ++x)
                ASSERT_NEAR(double(psi.ExpEntropy(x)), double(ee[std::size_t(x)]), 1e-12) << "x " << x;
            ++*choices;
            const psi::AnswerProbs a = psi::ModelProbs(d.x.value(psi.X()), truth[0], truth[1], truth[2]);
            const Real u = Real(std::uniform_real_distribution<double>(0, 1)(rng));
            const int r = run % 4 == 3 && u < 0.1L ? int(u * 30) % 3 - 1 : u < a.less ? -1 : u < a.less + a.equal ? 0 : 1;
            psi.UpdatePosterior(r);
            q = plain.update(q, psi.Trials()[std::size_t(t + 1)].ixrec, r);
            const std::vector<Real>& p = psi.Posterior();
            for (std::size_t c = 0; c < q.size(); ++c)
                ASSERT_NEAR(double(p[c]), double(q[c]), 1e-12 * double(q[c]) + 1e-300)
                    << "run " << run << " trial " << t + 1 << " cell " << c;
        }
    }
}

// The choices against the plain implementation, on every build of the
// general choice's kernels.
class GeneralOnEveryKernel : public kernels::OnEveryVariant {};

TEST_P(GeneralOnEveryKernel, agreesWithThePlainImplementation)
{
    const struct {
        const char* what;
        Design design;
    } cases[] = {
        {"joint, lapse grid", smallDesign(3, Design::ChooseBy::Joint, 0)},
        {"marginal mean+sigma, lapse grid", smallDesign(3, Design::ChooseBy::Marginal, Design::kMean | Design::kSigma)},
        {"marginal mean+lapse, 0.5 Mean step", smallDesign(3, Design::ChooseBy::Marginal, Design::kMean | Design::kLapse, 0.5L)},
        {"marginal criterion, no lapse grid", smallDesign(0, Design::ChooseBy::Marginal, Design::kCrtrn)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Design d = c.design;
        d.trialsPerSeries = 80;
        int choices = 0;
        checkRuns(d, c.design.chooseBy == Design::ChooseBy::Joint ? 13 : 4, &choices);
        if (c.design.chooseBy == Design::ChooseBy::Joint) {
            EXPECT_GE(choices, 1000);
        }
    }
}

TEST_P(GeneralOnEveryKernel, marginalChoicesOfAThousandTrials)
{
    Design d = smallDesign(3, Design::ChooseBy::Marginal, Design::kMean | Design::kSigma);
    d.trialsPerSeries = 80;
    int choices = 0;
    checkRuns(d, 13, &choices);
    EXPECT_GE(choices, 1000);
}

// A posterior put in from outside (TPsiState, the tests' way in): the
// engine starts afresh from it, rounded to double, and chooses as the plain
// implementation does from it; the exact engine's in-place access is not
// offered for it.
TEST(GeneralChoice, startsFromAPosteriorPutIn)
{
    const Design d = smallDesign(3, Design::ChooseBy::Marginal, Design::kMean | Design::kLapse);
    std::vector<Real> q(std::size_t(d.cells()));
    std::mt19937_64 rng(3);
    Real total = 0;
    for (Real& v : q) {
        const Real u = Real(std::uniform_real_distribution<double>(0, 1)(rng));
        v = u * u * u * u;  // far from the uniform prior
        total += v;
    }
    for (Real& v : q)
        v /= total;
    psi::TPsi psi(d);
    psi::TPsiState::SetPosterior(psi, q);
    for (std::size_t c = 0; c < q.size(); ++c)
        ASSERT_EQ(psi.Posterior()[c], Real(double(q[c]))) << "cell " << c;
    psi.SelectNextX();
    Plain plain(d);
    const std::vector<Real> ee = plain.expectedEntropies(q);
    EXPECT_EQ(psi.X(), plain.choice(ee));
    for (int x = 0; x < d.x.n; ++x)
        EXPECT_NEAR(double(psi.ExpEntropy(x)), double(ee[std::size_t(x)]), 1e-12) << "x " << x;
    EXPECT_THROW(psi::TPsiState::Posterior(psi), std::logic_error);
}

// The choice's m ln m against the library's logarithm: powers of two and
// the series' switch at sqrt(2) on either side, random values of every
// exponent (short of m ln m overflowing), a count that is not a multiple
// of four; 0 below the smallest
// normal double.
TEST_P(GeneralOnEveryKernel, mLnMAgreesWithTheLibrary)
{
    std::vector<double> v;
    for (int e = -1022; e < 1000; e += 3)
        for (const double f : {1.0, std::nextafter(1.0, 2.0), std::nextafter(2.0, 1.0), std::sqrt(2.0),
                               std::nextafter(std::sqrt(2.0), 1.0), std::nextafter(std::sqrt(2.0), 2.0)})
            v.push_back(std::ldexp(f, e));
    std::mt19937_64 rng(5);
    for (int n = 0; n < 100001; ++n)
        v.push_back(std::ldexp(std::uniform_real_distribution<double>(1, 2)(rng), int(rng() % 2022) - 1022));
    std::vector<double> out = v;
    psi::XLnXInPlace(out.data(), out.size());
    for (std::size_t c = 0; c < v.size(); ++c) {
        const double expected = v[c] * std::log(v[c]);
        ASSERT_NEAR(out[c], expected, 1e-15 * std::fabs(expected)) << "m = " << v[c];
    }
    double small[] = {0.0, -1.0, 1e-310, 2.2250738585072014e-308, 0.5};
    psi::XLnXInPlace(small, 5);
    EXPECT_EQ(small[0], 0.0);
    EXPECT_EQ(small[1], 0.0);
    EXPECT_EQ(small[2], 0.0);
    EXPECT_LT(small[3], 0.0);
    EXPECT_NEAR(small[4], 0.5 * std::log(0.5), 1e-16);
}

INSTANTIATE_ON_EVERY_KERNEL_VARIANT(GeneralOnEveryKernel);

// Every build of the general kernels does the same operations lane by
// lane: whole selections give the same bits on each, so a choice does not
// depend on the processor that made it.
TEST(GeneralChoice, everyKernelBuildGivesTheSameBits)
{
    const Design d = smallDesign(3, Design::ChooseBy::Marginal, Design::kMean | Design::kSigma);
    std::vector<std::vector<Real>> runs;  // each build's values, selection after selection
    for (const psi::KernelVariant v : kernels::kAll) {
        if (!psi::KernelVariantRuns(v)) {
            std::cout << "this processor cannot run the " << kernels::Name(v) << " kernels\n";
            continue;
        }
        const psi::ForcedKernelVariant forced(v);
        psi::TPsi psi(d);
        std::vector<Real> values;
        for (const int answer : {-1, 1, 0, 1, 1, -1, 0, 0}) {
            psi.SelectNextX();
            for (int x = 0; x < d.x.n; ++x) {
                values.push_back(psi.ExpEntropy(x));
                for (int r = -1; r <= 1; ++r) {
                    values.push_back(psi.PResp(r, x));
                    values.push_back(psi.Entropy(x, r));
                }
            }
            psi.UpdatePosterior(answer);
        }
        runs.push_back(values);
        EXPECT_EQ(runs.back(), runs.front()) << kernels::Name(v) << " against the plain build";
    }
    EXPECT_GE(runs.size(), 1u);
}

TEST(GeneralChoice, tiesGoToTheLowerStimulus)
{
    const double values[] = {0.5, 0.2 + 0.5e-9, 0.3, 0.2, 0.2 + 2e-9};
    EXPECT_EQ(psi::TiedMinimumIndex(values, 5), 1);
    const double apart[] = {0.5, 0.2 + 2e-9, 0.2};
    EXPECT_EQ(psi::TiedMinimumIndex(apart, 3), 2);
}

// A lapse grid of one value is the fixed lapse rate: the same estimates to
// the bit.  With more values the lapse rate is estimated: near the truth
// of a lapsing observer, and its marginal sums to one.
TEST(LapseGrid, oneValueIsTheFixedRateAndMoreAreEstimated)
{
    Design fixed = smallDesign(0, Design::ChooseBy::Joint, 0);
    fixed.lapse = 0.03L;
    Design grid = smallDesign(0, Design::ChooseBy::Joint, 0);
    grid.lapses = {1, 0.03L, 0.01L};
    std::vector<psi::TTrialRec> s1, s2;
    std::mt19937_64 rng(7);
    for (int t = 0; t < 40; ++t) {
        s1.push_back({int(rng() % 11), int(rng() % 3) - 1});
        s2.push_back({int(rng() % 11), int(rng() % 3) - 1});
    }
    const std::vector<Real> prior(std::size_t(fixed.grid()), psi::UniformPriorValue(fixed));
    const psi::TFinalEstimates a = psi::ComputeFinalEstimates(fixed, prior.data(), s1, s2);
    const psi::TFinalEstimates b = psi::ComputeFinalEstimates(grid, prior.data(), s1, s2);
    EXPECT_EQ(a.EstMean, b.EstMean);
    EXPECT_EQ(a.EstSigma, b.EstSigma);
    EXPECT_EQ(a.EstCrtrn, b.EstCrtrn);
    EXPECT_EQ(b.EstLapse, 0.03L);

    // Answers at random: the lapse rate's estimate climbs to the top of its grid.
    Design lapses = smallDesign(0, Design::ChooseBy::Joint, 0);
    lapses.lapses = {4, 0.0L, 0.1L};
    const std::vector<Real> p4(std::size_t(lapses.cells()), psi::UniformPriorValue(lapses));
    const psi::TFinalEstimates c = psi::ComputeFinalEstimates(lapses, p4.data(), s1, s2);
    ASSERT_EQ(c.Marg.MargLapse.size(), 4u);
    EXPECT_GT(c.EstLapse, 0.25L);
    Real total = 0;
    for (const Real v : c.Marg.MargLapse)
        total += v;
    EXPECT_NEAR(double(total), 1.0, 1e-15);
    const psi::TIntervals iv = psi::ComputeIntervals(c.Marg);
    EXPECT_TRUE(iv.hasLapse);
    EXPECT_FALSE(iv.Lapse.edge);  // the lapse grid is the prior's range, never flagged

    // A given prior over the lapse values: the engine starts from it, and
    // without answers the estimate is its mean.
    lapses.lapsePrior = {0.5L, 0.25L, 0.125L, 0.125L};
    const psi::TPsi weighted(lapses);
    EXPECT_EQ(weighted.Prior(), psi::PriorOf(lapses));
    EXPECT_EQ(weighted.Prior().back(), 0.125L / psi::Real(lapses.grid()));
    const psi::TFinalEstimates none = psi::ComputeFinalEstimates(lapses, weighted.Prior().data(), {}, {});
    EXPECT_NEAR(double(none.EstLapse), 0.25 * 0.1 + 0.125 * 0.2 + 0.125 * 0.3, 1e-15);
    EXPECT_LE(iv.Lapse.hi, 0.3L);
}

} // namespace
