// The text of the per-trial data file and its session file: written and
// read back whatever the locale, torn last lines, damaged files, the records
// of a finished experiment, the time stamps.
#include "formats/datafile.h"
#include "tests/support/datafiles.h"

#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <string>

using datafile_fixture::info;
using datafile_fixture::row;

TEST(DataFile, DamagedFilesAreRefusedWithFileAndLine)
{
    const std::string header = std::string(psi::kTrialDataHeader) + "\n";
    const std::string good1 = psi::FormatTrialRow(row(1));
    const psi::SeriesOrderArray order = info().order;
    struct Case { const char* name; std::string text; const char* where; };
    // The rows vary a valid one, 1,1,1,7,184,0 and so on, mostly in a single field so that no
    // other check can refuse them first. The valid pairs fit x_value = 170 + 2 * ix: ix 31 comes
    // with its matching 232 and fails on the range alone, while 7 with 185 fails on the value
    // alone. The binary case passes its length because a zero byte would otherwise end the string
    // early. The last three end without a newline, yet are refused because they cannot be the
    // beginning of trial 2's row.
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
        {"hex float", header + "1,1,1,7,184,0,0x1p4,1,1,t\n", "f.csv:2:"},
        {"exponent", header + "1,1,1,7,184,0,1e3,1,1,t\n", "f.csv:2:"},
        {"minus zero answer", header + "1,1,1,7,184,-0,1,1,1,t\n", "f.csv:2:"},
        {"foreign bytes after the rows", header + good1 + "<html>", "f.csv:3:"},
        {"last line of the wrong trial", header + good1 + "5,2,1,", "f.csv:3:"},
        {"last line with a letter", header + good1 + "2,2,1,14,19x", "f.csv:3:"},
    };
    for (const Case& c : cases) {
        try {
            // The order is an optional argument. It is passed here so that a series number that is
            // valid in itself but wrong for its trial can be refused.
            psi::ParseTrialData(c.text, "f.csv", &order);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const psi::DataFileError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.where, 0), 0u) << c.name << ": " << e.what();
        }
    }
}

TEST(DataFile, CompleteDataGiveTheRecordsOfBothSeries)
{
    std::string text = std::string(psi::kTrialDataHeader) + "\n";
    // Rows are added in trial order without a gap, because the parser refuses a skipped trial.
    for (int t = 1; t <= psi::kTrials; ++t)
        text += psi::FormatTrialRow(row(t));
    const psi::TrialData data = psi::ParseTrialData(text, "f.csv");
    std::vector<psi::TTrialRec> s1, s2;
    psi::RecordsOfCompleteData(data, "f.csv", s1, s2);
    ASSERT_EQ(s1.size(), 40u);
    ASSERT_EQ(s2.size(), 40u);
    // The trials are split by series: trial 3 is the second record of series 1, hence index 1, and
    // trial 80 the fortieth of series 2, hence index 39.
    EXPECT_EQ(s1[1].ixrec, row(3).answer.ix);
    EXPECT_EQ(s2[39].irrec, row(80).answer.ir);

    // Half of the text still parses, even if the cut falls inside a row, since a torn last line is
    // accepted. It is RecordsOfCompleteData that must refuse data with trials left out.
    const psi::TrialData part = psi::ParseTrialData(text.substr(0, text.size() / 2), "f.csv");
    EXPECT_THROW(psi::RecordsOfCompleteData(part, "f.csv", s1, s2), psi::DataFileError);
    // A row beyond the last trial is refused by the parser itself, before any records are made.
    EXPECT_THROW(psi::ParseTrialData(text + psi::FormatTrialRow(row(81)), "f.csv"), psi::DataFileError);
}

TEST(DataFile, LocalTimeIsIso8601WithOffset)
{
    const std::string t = psi::IsoLocalTimeNow();
    // 2026-12-15T09:12:08.123+01:00
    ASSERT_EQ(t.size(), 29u) << t;
    // The 29 characters are 10 for the date, the T, 8 for the time, a point with 3 digits, and 6
    // for the offset. The size is asserted first so that these indexes stay inside the string.
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[19], '.');
    EXPECT_TRUE(t[23] == '+' || t[23] == '-') << t;
    EXPECT_EQ(t[26], ':');
}

TEST(DataFile, TornRowsOfAnyLengthAreAccepted)
{
    const std::string whole = std::string(psi::kTrialDataHeader) + "\n" + psi::FormatTrialRow(row(1));
    const std::string next = psi::FormatTrialRow(row(2));
    // The cuts run from one byte to the whole row without its newline, and even that longest one
    // counts as torn: the newline is what completes a row. completeBytes stays at the end of row
    // 1, where the torn bytes begin.
    for (std::size_t cut = 1; cut < next.size(); ++cut) {
        const psi::TrialData d = psi::ParseTrialData(whole + next.substr(0, cut), "f.csv");
        EXPECT_TRUE(d.tornLastLine) << cut;
        EXPECT_EQ(d.rows.size(), 1u);
        EXPECT_EQ(d.completeBytes, whole.size());
    }
}

// The numbers of both files are the same whatever the user's locale: a
// comma locale must not add columns or refuse what the C locale wrote.
TEST(DataFile, NumbersDoNotFollowTheLocale)
{
    psi::StoredSessionInfo s = info();
    // A fraction is needed here, because a whole number would read the same with a decimal comma
    // as with a point.
    s.logicalDpi = 72.27;
    const std::string rowText = psi::FormatTrialRow(row(1));
    const std::string sessionText = psi::FormatSessionFile(s);
    ASSERT_NE(sessionText.find("logical_dpi=72.27\n"), std::string::npos) << sessionText;
    const std::string file = std::string(psi::kTrialDataHeader) + "\n" + rowText;

    // The locale belongs to the whole process, so the destructor restores it even when an ASSERT
    // leaves the test early. The old name is copied because a later setlocale call may overwrite
    // the string behind the returned pointer.
    struct LocaleGuard {
        std::string old = std::setlocale(LC_ALL, nullptr);
        ~LocaleGuard() { std::setlocale(LC_ALL, old.c_str()); }
    } guard;
    ASSERT_TRUE(std::setlocale(LC_ALL, "de_DE.UTF-8")) << "the test needs the locale de_DE.UTF-8";
    EXPECT_EQ(psi::FormatTrialRow(row(1)), rowText);
    EXPECT_EQ(psi::FormatSessionFile(s), sessionText);
    const psi::TrialData d = psi::ParseTrialData(file, "f.csv");
    ASSERT_EQ(d.rows.size(), 1u);
    EXPECT_EQ(d.rows[0].responseMs, row(1).responseMs);
    EXPECT_EQ(d.rows[0].standardMs, row(1).standardMs);
    // A reader that followed the comma locale would stop at the point and return 72.
    EXPECT_EQ(psi::ParseSessionFile(sessionText, "s").logicalDpi, 72.27);
}

TEST(DataFile, ASimulatedObserverIsRecordedWhole)
{
    psi::StoredSessionInfo s = info();
    // The last number is 2^64 - 1, the largest unsigned 64-bit value, which a detour through a
    // double or a signed type would change. 0.05 has no exact binary form, so enough digits must
    // be written to read the same double back.
    s.simulated = psi::SimulatedObserver{-3.5, 4, 3, 0.05, 18446744073709551615ull};
    const std::string text = psi::FormatSessionFile(s);
    const psi::StoredSessionInfo back = psi::ParseSessionFile(text, "s");
    ASSERT_TRUE(back.simulated);
    EXPECT_EQ(*back.simulated, *s.simulated);
    EXPECT_EQ(psi::FormatSessionFile(back), text);
    // Only a part of the observer is not a simulated run.
    std::string part = text;
    // Removes the whole line, with the + 1 taking its newline, so that the missing key is the only
    // thing wrong with the text.
    part.erase(part.find("simulated_lapse="), part.find('\n', part.find("simulated_lapse=")) - part.find("simulated_lapse=") + 1);
    EXPECT_THROW(psi::ParseSessionFile(part, "s"), psi::DataFileError);
    EXPECT_FALSE(psi::ParseSessionFile(psi::FormatSessionFile(info()), "s").simulated);
}

// What the end records: the results file, and the rows that never reached
// the data file as ranges, read back as written; a range that is not
// ascending trials 1..80 is refused.
TEST(DataFile, TheEndRecordsTheResultsFileAndTheMissingRows)
{
    psi::StoredSessionInfo s = info();
    s.complete = true;
    s.resultsFile = "/home/lab/results/P01.txt";
    s.rowsMissing = {3};
    for (int t = 57; t <= 80; ++t)
        s.rowsMissing.push_back(t);
    s.rowsMissingReason = "f.csv: cannot write: No space left on device";
    const std::string text = psi::FormatSessionFile(s);
    // Consecutive trials are joined into a range and a lone one stays a plain number. The leading
    // newline in the search shows that the key starts its line.
    EXPECT_NE(text.find("\nrows_missing=3,57-80\n"), std::string::npos) << text;
    const psi::StoredSessionInfo back = psi::ParseSessionFile(text, "s");
    EXPECT_EQ(back.rowsMissing, s.rowsMissing);
    EXPECT_EQ(back.rowsMissingReason, s.rowsMissingReason);
    EXPECT_EQ(back.resultsFile, s.resultsFile);
    EXPECT_EQ(psi::FormatSessionFile(back), text);
    // With no rows missing, the key is left out altogether instead of being written with an empty
    // value.
    EXPECT_EQ(psi::FormatSessionFile(info()).find("rows_missing"), std::string::npos);
    // These cover a descending range, trials outside 1 to 80, a repeated trial, trials out of
    // order, an empty value, an unfinished range and a letter.
    for (const char* bad : {"57-56", "0-3", "3,3", "4,2", "2000-2001", "", "3-", "a"}) {
        std::string t = text;
        // 13 is the length of "rows_missing=", so only the value up to the end of its line is
        // replaced and the rest of the file stays valid.
        const std::size_t at = t.find("rows_missing=") + 13;
        t.replace(at, t.find('\n', at) - at, bad);
        EXPECT_THROW(psi::ParseSessionFile(t, "s"), psi::DataFileError) << bad;
    }
}

// A new session's files are named by the second its session file records
// as its start, so that a reader can tell its own files from another's.
TEST(DataFile, TheNameCarriesTheRecordedStartTime)
{
    psi::StoredSessionInfo s = info();
    s.participant = "P01";
    // A last argument of 1 adds nothing to the name, while 3 appends "-3".
    EXPECT_EQ(psi::SessionFileStem(s, 0, 1), "psi3-sub-P01-20261215-091208");
    EXPECT_EQ(psi::SessionFileStem(s, 0, 3), "psi3-sub-P01-20261215-091208-3");
    EXPECT_EQ(psi::FileStampOfTime(s.started), "20261215-091208");
    struct Case { const char* name; std::optional<std::string> stamp; };
    // The stamp is found whatever surrounds it: a directory, a trailing number such as -12, or a
    // participant called 2, whose digit stands right before the date. A time without seconds or an
    // ending other than .csv gives no stamp.
    const Case cases[] = {
        {"/d/psi3-sub-P01-20261215-091208.csv", "20261215-091208"},
        {"psi3-20261215-091208-12.csv", "20261215-091208"},
        {"psi3-sub-2-20261215-091208.csv", "20261215-091208"},
        {"run1.csv", std::nullopt},
        {"psi3-20261215-0912.csv", std::nullopt},
        {"psi3-20261215-091208.txt", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(psi::FileStampOfName(c.name), c.stamp) << c.name;
}
