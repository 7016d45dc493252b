// The per-trial data file and its session file: writing, reading back,
// torn last lines, damaged files, completion and discarding.
#include "datafile.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns equal values on each call, so the tests can compare what was read back with a fresh
// info(), and two writers created from it carry the same start time.
psi::SessionInfo info()
{
    psi::SessionInfo s;
    s.version = "1.2.3";
    s.started = "2026-12-15T09:12:08.123+01:00";
    // Trials count from 1, so the loop leaves order[0] at its default.
    for (int t = 1; t <= psi::kTrials; ++t)
        s.order[std::size_t(t)] = t % 2 == 1 ? 1 : 2;  // 1,2,1,2,...
    s.screenWidth = 1280;
    s.screenHeight = 800;
    s.logicalDpi = 96;
    return s;
}

// Row t of a session with the alternating order above.
psi::TrialRow row(int t)
{
    psi::TrialRow r;
    // In order: trial, series, record within the series, stimulus index and answer. Trial 3 gives
    // series 1, record (3 + 1) / 2 = 2, index 21 and answer 3 % 3 - 1 = -1. The modulo terms keep
    // the index in 0..30 and the answer in -1..1 for every t.
    r.answer = {t, t % 2 == 1 ? 1 : 2, (t + 1) / 2, (t * 7) % 31, (t % 3) - 1};
    r.responseMs = 812.5 + t;
    r.standardMs = 2000.013;
    r.comparisonMs = 2000.007;
    // Only the last digit of the seconds varies, so trial 10 is stamped :00, earlier than trial 9.
    // Tests must not rely on the times rising.
    r.time = "2026-12-15T09:13:0" + std::to_string(t % 10) + ".000+01:00";
    return r;
}

} // namespace

TEST(DataFile, RowsAreOnDiskAsWrittenAndReadBack)
{
    TempDir dir;
    psi::TrialDataWriter w = psi::TrialDataWriter::Create(dir.path, info());
    // The 6 is the length of "/psi3-"; the rest of the file name is left open.
    EXPECT_EQ(w.dataPath().substr(0, dir.path.size() + 6), dir.path + "/psi3-");
    EXPECT_EQ(slurp(w.dataPath()), std::string(psi::kTrialDataHeader) + "\n");
    for (int t = 1; t <= 3; ++t)
        w.Append(row(t));
    // Read while the writer is still open, so each Append must have reached the file without a
    // close. The text also fixes the format: milliseconds with three decimals, and x_value beside
    // the index, as 184 for index 7.
    EXPECT_EQ(slurp(w.dataPath()),
              std::string(psi::kTrialDataHeader) + "\n" + "1,1,1,7,184,0,813.500,2000.013,2000.007,"
                  "2026-12-15T09:13:01.000+01:00\n" + "2,2,1,14,198,1,814.500,2000.013,2000.007,"
                  "2026-12-15T09:13:02.000+01:00\n" + "3,1,2,21,212,-1,815.500,2000.013,2000.007,"
                  "2026-12-15T09:13:03.000+01:00\n");

    const auto found = psi::FindUnfinishedSessions(dir.path);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_TRUE(found[0].session) << found[0].error;
    const psi::Session& s = *found[0].session;
    EXPECT_EQ(s.info.order, info().order);
    EXPECT_EQ(s.info.started, info().started);
    EXPECT_EQ(s.info.screenWidth, 1280);
    EXPECT_FALSE(s.info.complete);
    ASSERT_EQ(s.data.rows.size(), 3u);
    // answers() counts from 0, so element 2 is trial 3.
    EXPECT_EQ(s.answers()[2], row(3).answer);
    EXPECT_EQ(s.data.rows[1].time, row(2).time);

    // A second experiment in the same second gets its own files.
    psi::TrialDataWriter w2 = psi::TrialDataWriter::Create(dir.path, info());
    EXPECT_NE(w2.dataPath(), w.dataPath());
    EXPECT_EQ(psi::FindUnfinishedSessions(dir.path).size(), 2u);

    // Complete: no longer offered, both files kept.  Discarded: both gone.
    w.MarkComplete();
    EXPECT_TRUE(psi::LoadSession(w.sessionPath()).info.complete);
    EXPECT_TRUE(exists(w.dataPath()));
    w2.Discard();
    EXPECT_FALSE(exists(w2.dataPath()) || exists(w2.sessionPath()));
    EXPECT_TRUE(psi::FindUnfinishedSessions(dir.path).empty());
}

TEST(DataFile, TornLastLineIsIgnoredAndCutOffWhenTheSessionGoesOn)
{
    TempDir dir;
    // The paths are declared outside the block because they must outlive the writer, which is
    // destroyed before the file is tampered with.
    std::string dataPath, sessionPath;
    {
        psi::TrialDataWriter w = psi::TrialDataWriter::Create(dir.path, info());
        w.Append(row(1));
        w.Append(row(2));
        dataPath = w.dataPath();
        sessionPath = w.sessionPath();
    }
    // The start of row 3, broken off inside its x_value 212 and without a newline.
    spit(dataPath, "3,1,2,21,21", std::ios::app);  // the power went off here
    const psi::Session s = psi::LoadSession(sessionPath);
    EXPECT_TRUE(s.data.tornLastLine);
    ASSERT_EQ(s.data.rows.size(), 2u);

    psi::TrialDataWriter w = psi::TrialDataWriter::Continue(s);
    // If the torn text were still there, the new row would be glued to it as
    // "3,1,2,21,213,1,2,21,...", and neither would be readable.
    w.Append(row(3));
    const psi::Session again = psi::LoadSession(sessionPath);
    EXPECT_FALSE(again.data.tornLastLine);
    ASSERT_EQ(again.data.rows.size(), 3u);
    EXPECT_EQ(again.answers()[2], row(3).answer);
}

TEST(DataFile, DamagedFilesAreRefusedWithFileAndLine)
{
    const std::string header = std::string(psi::kTrialDataHeader) + "\n";
    const std::string good1 = psi::FormatTrialRow(row(1));
    // A named copy, because the parser takes the order by pointer. With it, a row's series can be
    // checked against the order.
    const psi::SeriesOrderArray order = info().order;
    struct Case { const char* name; std::string text; const char* where; };
    const Case cases[] = {
        {"empty", "", "f.csv:1:"},
        {"foreign header", "a,b,c\n1,2,3\n", "f.csv:1:"},
        {"header only cut", "trial,series", "f.csv:1:"},
        {"missing column", header + "1,1,1,7,184,0,813.5,2000,2000\n", "f.csv:2:"},
        {"extra column", header + "1,1,1,7,184,0,813.5,2000,2000,t,x\n", "f.csv:2:"},
        {"trial gap", header + good1 + "3,1,2,21,212,-1,1,1,1,t\n", "f.csv:3:"},
        {"series not the order's", header + "1,2,1,7,184,0,1,1,1,t\n", "f.csv:2:"},
        {"record skipped", header + "1,1,2,7,184,0,1,1,1,t\n", "f.csv:2:"},
        {"ix out of range", header + "1,1,1,31,232,0,1,1,1,t\n", "f.csv:2:"},
        {"x_value wrong", header + "1,1,1,7,185,0,1,1,1,t\n", "f.csv:2:"},
        {"answer 2", header + "1,1,1,7,184,2,1,1,1,t\n", "f.csv:2:"},
        {"negative time", header + "1,1,1,7,184,0,-1,1,1,t\n", "f.csv:2:"},
        {"text for number", header + "1,1,1,seven,184,0,1,1,1,t\n", "f.csv:2:"},
        {"no time", header + "1,1,1,7,184,0,1,1,1,\n", "f.csv:2:"},
        {"binary", header + std::string("\x01\xff\x00,", 4) + "\n", "f.csv:2:"},
    };
    for (const Case& c : cases) {
        try {
            psi::ParseTrialData(c.text, "f.csv", &order);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const psi::DataFileError& e) {
            // rfind with position 0 matches only at the start of the message.
            EXPECT_EQ(std::string(e.what()).rfind(c.where, 0), 0u) << c.name << ": " << e.what();
        }
    }
}

TEST(DataFile, DamagedSessionIsReportedAndLeftUntouched)
{
    TempDir dir;
    std::string sessionPath;
    {
        psi::TrialDataWriter w = psi::TrialDataWriter::Create(dir.path, info());
        sessionPath = w.sessionPath();
    }
    const std::string text = slurp(sessionPath);
    struct Case { const char* name; std::string text; };
    std::string noOrder = text;
    // Overwrites the key together with its "=". Should the key not be in the file, find gives npos
    // and replace throws, so the test cannot pass unnoticed.
    noOrder.replace(noOrder.find("series_order="), 13, "series_orderx");
    std::string shortOrder = text;
    // Drops the first two characters of the value and keeps the key.
    shortOrder.replace(shortOrder.find("series_order=") + 13, 2, "");
    const Case cases[] = {
        {"not a session", "hello\n"},
        {"key unknown", text + "colour=blue\n"},
        {"order missing", noOrder},
        {"order short", shortOrder},
    };
    for (const Case& c : cases) {
        spit(sessionPath, c.text);
        const auto found = psi::FindUnfinishedSessions(dir.path);
        ASSERT_EQ(found.size(), 1u) << c.name;
        // A damaged session is still listed, with an error in place of the session.
        EXPECT_FALSE(found[0].session) << c.name;
        EXPECT_NE(found[0].error.find(sessionPath + ":"), std::string::npos) << found[0].error;
        EXPECT_EQ(slurp(sessionPath), c.text) << c.name;
    }
}

TEST(DataFile, CompleteDataGiveTheRecordsOfBothSeries)
{
    std::string text = std::string(psi::kTrialDataHeader) + "\n";
    for (int t = 1; t <= psi::kTrials; ++t)
        text += psi::FormatTrialRow(row(t));
    const psi::TrialData data = psi::ParseTrialData(text, "f.csv");
    std::array<psi::TTrialRec, psi::kTrialsPerSeries> s1{}, s2{};
    psi::RecordsOfCompleteData(data, "f.csv", s1, s2);
    // Series 1 has the odd trials, so its second record is trial 3; the 40th record of series 2 is
    // trial 80.
    EXPECT_EQ(s1[1].ixrec, row(3).answer.ix);
    EXPECT_EQ(s2[39].irrec, row(80).answer.ir);

    // Half the text may end inside a row. Parsing has to accept that; only extracting the records
    // demands the full number of trials.
    const psi::TrialData part = psi::ParseTrialData(text.substr(0, text.size() / 2), "f.csv");
    EXPECT_THROW(psi::RecordsOfCompleteData(part, "f.csv", s1, s2), psi::DataFileError);
    // Row 81 is well formed and follows on from row 80, so it is refused for being one too many.
    EXPECT_THROW(psi::ParseTrialData(text + psi::FormatTrialRow(row(81)), "f.csv"), psi::DataFileError);
}

TEST(DataFile, LocalTimeIsIso8601WithOffset)
{
    const std::string t = psi::IsoLocalTimeNow();
    // 2026-12-15T09:12:08.123+01:00
    ASSERT_EQ(t.size(), 29u) << t;
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[19], '.');
    EXPECT_TRUE(t[23] == '+' || t[23] == '-') << t;
    EXPECT_EQ(t[26], ':');
}
