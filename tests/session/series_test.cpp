// Series order, RandomIndex and the whole simulated run.
#include "session/series.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

TEST(RandomIndex, StaysWithinOneToN)
{
    struct Case { int n; double u; int expected; };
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
    // Two generators with one seed, each used for a single shuffle, must agree; the third seed
    // must not.
    psi::Rng a(1), b(1), c(2);
    const auto oa = psi::ShuffledSeriesOrder(a);
    const auto ob = psi::ShuffledSeriesOrder(b);
    const auto oc = psi::ShuffledSeriesOrder(c);
    // Slot 0 belongs to no trial and is left out of the count.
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
            // Checked before the push, while the size is still the number of earlier trials.
            EXPECT_EQ(t, static_cast<int>(series.size()) + 1);
            series.push_back(s);
            records.push_back(rec);
            ixs.push_back(ix);
            irs.push_back(ir);
        });
    ASSERT_EQ(series.size(), 80u);
    int seen[3] = {0, 0, 0};
    for (std::size_t t = 0; t < 80; ++t) {
        const int s = series[t];
        EXPECT_EQ(s, run.order[t + 1]);
        // Record numbers count from 1 within a series, which is also how Trial() below is indexed.
        EXPECT_EQ(records[t], ++seen[s]);
        const psi::TPsi& psi = s == 1 ? *run.psi1 : *run.psi2;
        // What the callback reported must be what the engine of that series stored under the same
        // record number.
        EXPECT_EQ(psi.Trial(records[t]).ixrec, ixs[t]);
        EXPECT_EQ(psi.Trial(records[t]).irrec, irs[t]);
    }
    EXPECT_EQ(run.psi1->NTrial(), 40);
    EXPECT_EQ(run.psi2->NTrial(), 40);
}

// An observer who always answers "St.1 > St.2" at the shortest comparison
// gives each button a third of the lapses; without lapses the generator is
// used exactly as before (one value per answer).
TEST(SimulatedAnswer, LapsesAreUniformOverTheButtons)
{
    const psi::Observer sharp{220.0L, 0.5L, 1.0L};
    struct Case { psi::Real lapse; double less, equal, more; };
    // The shares are (1 - lapse) + lapse / 3 for the first button and lapse / 3 for the others:
    // 0.3 gives 0.7 + 0.1 = 0.8 and 0.1, 0.9 gives 0.1 + 0.3 = 0.4 and 0.3.
    for (const Case c : {Case{0, 1, 0, 0}, Case{0.3L, 0.8, 0.1, 0.1}, Case{0.9L, 0.4, 0.3, 0.3}}) {
        psi::Observer obs = sharp;
        obs.lapse = c.lapse;
        psi::Rng rng(17), copy(17);
        int counts[3] = {};
        // The standard deviation of a share is at most about 0.002 with this many answers, so the
        // tolerance of 0.01 is some five of them.
        const int n = 60000;
        for (int t = 0; t < n; ++t) {
            ++counts[psi::SimulatedAnswer(obs, 0, rng) + 1];
            // Takes one value for each answer, so the two generators give the same next value at
            // the end only if SimulatedAnswer kept in step.
            if (c.lapse == 0)
                copy();
        }
        EXPECT_NEAR(counts[0] / double(n), c.less, 0.01) << double(c.lapse);
        EXPECT_NEAR(counts[1] / double(n), c.equal, 0.01) << double(c.lapse);
        EXPECT_NEAR(counts[2] / double(n), c.more, 0.01) << double(c.lapse);
        if (c.lapse == 0) {
            EXPECT_EQ(rng(), copy());
        }
    }
}
