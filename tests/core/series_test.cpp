// Series order, RandomIndex and the whole simulated run.
#include "series.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

TEST(RandomIndex, StaysWithinOneToN)
{
    struct Case { int n; double u; int expected; };
    // The expected value is the whole part of n * u, plus one: 80 * 0.5 = 40 gives 41, and 2 *
    // 0.49 = 0.98 gives 1. The largest double below 1 must still give 80, not 81.
    const Case cases[] = {
        {1, 0.0, 1}, {1, 0.999, 1}, {80, 0.0, 1}, {80, std::nextafter(1.0, 0.0), 80},
        {80, 0.5, 41}, {2, 0.49, 1}, {2, 0.5, 2}, {3, 2.0 / 3.0, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(psi::RandomIndex(c.n, c.u), c.expected) << c.n << ' ' << c.u;
    EXPECT_THROW(psi::RandomIndex(0, 0.5), std::out_of_range);
}

TEST(SeriesOrder, FortyOfEachShuffledBySeed)
{
    psi::Rng a(1), b(1), c(2);
    const auto oa = psi::ShuffledSeriesOrder(a);
    const auto ob = psi::ShuffledSeriesOrder(b);
    const auto oc = psi::ShuffledSeriesOrder(c);
    // Counting starts at element 1 because trials are numbered from 1; element 0 belongs to no
    // trial.
    EXPECT_EQ(std::count(oa.begin() + 1, oa.end(), 1), 40);
    EXPECT_EQ(std::count(oa.begin() + 1, oa.end(), 2), 40);
    EXPECT_EQ(oa, ob);
    EXPECT_NE(oa, oc);
}

TEST(SimulatedRun, EachEngineGetsFortyAnswersInTheOrderGiven)
{
    std::vector<int> series, records, ixs, irs;
    const psi::SimulationResult run = psi::RunSimulation(
        psi::Observer{195.0L, 8.0L, 6.0L}, 3, [&](int t, int s, int rec, int ix, int ir) {
            // The callback must come in trial order from 1: before the push, the number of stored
            // trials is one less than t.
            EXPECT_EQ(t, static_cast<int>(series.size()) + 1);
            series.push_back(s);
            records.push_back(rec);
            ixs.push_back(ix);
            irs.push_back(ir);
        });
    ASSERT_EQ(series.size(), 80u);
    // Indexed by series number 1 or 2, so element 0 stays unused; each series must number its own
    // records from 1 without gaps.
    int seen[3] = {0, 0, 0};
    for (std::size_t t = 0; t < 80; ++t) {
        const int s = series[t];
        EXPECT_EQ(s, run.order[t + 1]);
        EXPECT_EQ(records[t], ++seen[s]);
        const psi::TPsi& psi = s == 1 ? *run.psi1 : *run.psi2;
        EXPECT_EQ(psi.Trial(records[t]).ixrec, ixs[t]);
        EXPECT_EQ(psi.Trial(records[t]).irrec, irs[t]);
    }
    EXPECT_EQ(run.psi1->NTrial, 40);
    EXPECT_EQ(run.psi2->NTrial, 40);
}
