// Simulation studies: the table's statistics, the per-run CSV read back to
// the same table, and a study that gives the same table on any number of
// threads.
#include "study/runcsv.h"
#include "study/study.h"

#include "tests/support/testfiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

psi::RunRow row(std::uint64_t seed, psi::Real mean, psi::Real lo, psi::Real hi)
{
    psi::RunRow r;
    r.seed = seed;
    for (int c = 0; c < 4; ++c) {
        r.est[c] = 10;
        r.sd[c] = 1;
        r.lo[c] = 0;
        r.hi[c] = 1;
    }
    r.est[0] = mean;
    r.lo[0] = lo;
    r.hi[0] = hi;
    return r;
}

const psi::Observer kObserver{200, 4, 3, 0.02L};

// Bias, SD (n - 1), RMSE, coverage and runs at the grid's edge of the Mean
// worked out by hand; the seeds with their gap.
TEST(StudyTable, StatisticsOfTheRunsInSeedOrder)
{
    psi::StudyTable table(kObserver, 0.9);
    table.add(row(1, 201, 199, 203));
    table.add(row(2, 199, 198, 199.5L));
    psi::RunRow atEdge = row(5, 203, 202, 204);
    atEdge.edge[0] = true;
    table.add(atEdge);
    const std::string text = table.text();
    EXPECT_NE(text.find("runs 3 seeds 1..2, 5..5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("lapse 0.02 level 0.9: "), std::string::npos) << text;
    EXPECT_NE(text.find("Mean           200.0000     201.0000       1.0000       2.0000       1.9149         33.3         33.3\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("JND              2.6980      10.0000       7.3020"), std::string::npos) << text;
}

// The trials the runs took, said only by a study under a stopping rule.
TEST(StudyTable, TrialsUsedUnderAStoppingRule)
{
    psi::StudyTable table(kObserver, 0.9, true);
    const int trials[] = {40, 52, 80};
    for (int n = 0; n < 3; ++n) {
        psi::RunRow r = row(std::uint64_t(n + 1), 200, 199, 201);
        r.trials = trials[n];
        table.add(r);
    }
    EXPECT_NE(table.text().find("trials used: mean 57.33 sd 20.53 min 40 max 80\n"), std::string::npos) << table.text();
    psi::StudyTable plain(kObserver, 0.9);
    plain.add(row(1, 200, 199, 201));
    EXPECT_EQ(plain.text().find("trials used"), std::string::npos);
}

std::string tableOf(const std::vector<psi::RunRow>& rows, bool withTrials = false)
{
    psi::StudyTable table(kObserver, 0.9, withTrials);
    for (const psi::RunRow& r : rows)
        table.add(r);
    return table.text();
}

std::string csvOf(const std::vector<psi::RunRow>& rows, bool withTrials = false)
{
    std::string text = psi::RunCsvHeader(withTrials) + "\n";
    for (const psi::RunRow& r : rows)
        text += psi::RunCsvRow(kObserver, 0.9, r, withTrials) + "\n";
    return text;
}

TEST(RunCsv, StudiesSplitOverFilesGiveTheTableOfOne)
{
    const TempDir dir;
    std::vector<psi::RunRow> rows = {row(1, 201.125L, 199, 203), row(2, 199, 198, 199.5L),
                                     row(3, 1.0L / 3.0L, 0, 1), row(4, 203, 202, 204)};
    rows[2].edge[0] = rows[2].edge[3] = rows[3].edge[3] = true;
    spit(dir.path + "/a.csv", csvOf({rows[2], rows[3]}));  // the later runs first
    spit(dir.path + "/b.csv", csvOf({rows[0], rows[1]}));
    std::vector<std::string> notes;
    const auto note = [&](const std::string& n) { notes.push_back(n); };
    EXPECT_EQ(psi::SummarizeRunCsv({dir.path + "/a.csv", dir.path + "/b.csv"}, note).text(), tableOf(rows));
    EXPECT_TRUE(notes.empty());

    // A row cut off by a killed job is left out, with a note.
    spit(dir.path + "/torn.csv", csvOf({rows[0]}) + psi::RunCsvRow(kObserver, 0.9, rows[1]).substr(0, 40));
    EXPECT_EQ(psi::SummarizeRunCsv({dir.path + "/torn.csv"}, note).text(), tableOf({rows[0]}));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], dir.path + "/torn.csv:3: no line end, the unfinished row is left out");

    // Runs of a stopping rule record their trials, and the table of the
    // files says how many the runs used.
    std::vector<psi::RunRow> ruled = rows;
    for (std::size_t n = 0; n < ruled.size(); ++n)
        ruled[n].trials = 40 + 10 * static_cast<int>(n);
    spit(dir.path + "/c.csv", csvOf({ruled[0], ruled[3]}, true));
    spit(dir.path + "/d.csv", csvOf({ruled[1], ruled[2]}, true));
    const std::string text = psi::SummarizeRunCsv({dir.path + "/c.csv", dir.path + "/d.csv"}, note).text();
    EXPECT_EQ(text, tableOf(ruled, true));
    EXPECT_NE(text.find("trials used: mean 55.00 sd 12.91 min 40 max 70\n"), std::string::npos) << text;
    // Files of both layouts are two studies.
    try {
        psi::SummarizeRunCsv({dir.path + "/a.csv", dir.path + "/c.csv"}, note);
        ADD_FAILURE() << "mixed layouts not refused";
    } catch (const psi::StudyError& e) {
        EXPECT_EQ(std::string(e.what()), dir.path + "/c.csv:1: has other columns than the files before");
    }

    // Files of earlier versions do not say which runs were at the grid's
    // edge: their share is not known.
    std::string old = std::string(psi::kRunCsvHeader) + "\n";
    for (const psi::RunRow& r : {rows[0], rows[1]}) {
        const std::string line = psi::RunCsvRow(kObserver, 0.9, r);
        old += line.substr(0, line.size() - 8) + "\n";  // without ",0,0,0,0"
    }
    spit(dir.path + "/old.csv", old);
    const std::string oldTable = psi::SummarizeRunCsv({dir.path + "/old.csv"}, note).text();
    EXPECT_NE(oldTable.find("         n/a\n"), std::string::npos) << oldTable;
    EXPECT_EQ(oldTable.substr(0, oldTable.find("n/a") - 9), tableOf({rows[0], rows[1]}).substr(0, oldTable.find("n/a") - 9));
}

TEST(RunCsv, RefusesWhatItDidNotWrite)
{
    const TempDir dir;
    const std::string a = dir.path + "/a.csv";
    const struct {
        std::string content;
        std::string message;
    } cases[] = {
        {csvOf({row(1, 200, 199, 201), row(1, 200, 199, 201)}),
         "seed 1 appears twice, in " + a + ":2 and " + a + ":3 (overlapping ranges of runs?)"},
        {csvOf({row(1, 200, 199, 201)}) + "2,x\n", a + ":3: expected 26 fields, found 2"},
        {"seed,TrueMean\n", a + ":1: not a per-run CSV of psi3-simulate --csv (the first line must be "
                                + psi::RunCsvHeader(true) + ", without the last column or the last five)"},
        {[] {
             psi::RunRow r = row(1, 200, 199, 201);
             r.trials = 40;
             return csvOf({r}, true);
         }() + psi::RunCsvRow(kObserver, 0.9, row(2, 200, 199, 201)) + "\n",
         a + ":3: expected 27 fields, found 26"},
        {psi::RunCsvHeader(true) + "\n" + psi::RunCsvRow(kObserver, 0.9, row(2, 200, 199, 201)) + ",0\n",
         a + ":2: the trials '0' are not a number of trials"},
        {[] {
             std::string line = psi::RunCsvRow(kObserver, 0.9, row(2, 200, 199, 201));
             line.back() = '2';
             return psi::RunCsvHeader(false) + "\n" + line + "\n";
         }(),
         a + ":2: the edge flag '2' is not 0 or 1"},
        {"", a + ": empty, not a CSV file of psi3-simulate --csv"},
        {std::string(psi::kRunCsvHeader) + "\n", "the CSV files hold no runs"},
    };
    for (const auto& c : cases) {
        spit(a, c.content);
        try {
            psi::SummarizeRunCsv({a}, [](const std::string&) {});
            ADD_FAILURE() << "not refused: " << c.message;
        } catch (const psi::StudyError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.status(), 2);
        }
    }
}

// The rows reach the table in seed order whatever thread finishes first;
// the CSV holds every run and reads back to the same table.
TEST(RunStudy, TheSameTableOnAnyNumberOfThreads)
{
    const TempDir dir;
    psi::StudySetup setup;
    setup.obs = psi::Observer{201, 5, 4, 0};
    setup.firstSeed = 3;
    setup.runs = 5;
    setup.level = 0.8;
    setup.threads = 1;
    const std::string one = psi::RunStudy(setup, nullptr).table.text();
    setup.threads = 3;
    setup.csvFile = dir.path + "/study.csv";
    const psi::StudyOutcome three = psi::RunStudy(setup, nullptr);
    EXPECT_EQ(three.threads, 3u);
    EXPECT_EQ(three.table.text(), one);
    EXPECT_NE(one.find("runs 5 seeds 3..7\n"), std::string::npos) << one;
    EXPECT_EQ(psi::SummarizeRunCsv({setup.csvFile}, [](const std::string&) {}).text(), one);
}

} // namespace
