// The sessions on disk: the trial data file, its column description and
// its session file written, read back, cut off, damaged, completed and
// discarded.
#include "session/store.h"
#include "tests/support/datafiles.h"
#include "formats/sidecar.h"
#include "tests/support/testfiles.h"

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <tuple>

#include <nlohmann/json.hpp>

using datafile_fixture::info;
using datafile_fixture::row;

TEST(DataFile, RowsAreOnDiskAsWrittenAndReadBack)
{
    TempDir dir;
    psi::TrialDataWriter w = psi::TrialDataWriter::Create(dir.path, info());
    EXPECT_EQ(w.dataPath().substr(0, dir.path.size() + 6), dir.path + "/psi3-");
    EXPECT_EQ(slurp(w.dataPath()), std::string(psi::kTrialDataHeader) + "\n");
    for (int t = 1; t <= 3; ++t)
        w.Append(row(t));
    EXPECT_EQ(slurp(w.dataPath()),
              std::string(psi::kTrialDataHeader) + "\n" + "1,1,1,7,184,183,,0,813.500,2000.013,2000.007,"
                  "2026-12-15T09:13:01.000+01:00\n" + "2,2,1,14,198,197,,1,814.500,2000.013,2000.007,"
                  "2026-12-15T09:13:02.000+01:00\n" + "3,1,2,21,212,211,,-1,815.500,2000.013,2000.007,"
                  "2026-12-15T09:13:03.000+01:00\n");

    // While its writer is open, the session is in use: not offered, not loaded.
    int inUse = 0;
    EXPECT_TRUE(psi::FindUnfinishedSessions(dir.path, &inUse).empty());
    EXPECT_EQ(inUse, 1);
    EXPECT_THROW(psi::LoadStoredSession(w.sessionPath()), psi::StoredSessionInUse);

    // A second experiment in the same second gets its own files.
    psi::TrialDataWriter w2 = psi::TrialDataWriter::Create(dir.path, info());
    EXPECT_NE(w2.dataPath(), w.dataPath());
    EXPECT_EQ(psi::FindUnfinishedSessions(dir.path, &inUse).size(), 0u);
    EXPECT_EQ(inUse, 2);

    // Once the writer is gone (the program ended), the session is offered.
    const std::string sessionPath = w.sessionPath();
    const std::string dataPath = w.dataPath();
    w = std::move(w2);
    {
        const auto found = psi::FindUnfinishedSessions(dir.path, &inUse);
        EXPECT_EQ(inUse, 1);
        ASSERT_EQ(found.size(), 1u);
        ASSERT_TRUE(found[0].session) << found[0].error;
        const psi::StoredSession& s = *found[0].session;
        EXPECT_EQ(s.sessionPath, sessionPath);
        EXPECT_EQ(s.info.order, info().order);
        EXPECT_EQ(s.info.started, info().started);
        EXPECT_EQ(s.info.geometry.widthPx, 1280);
        EXPECT_FALSE(s.info.complete);
        ASSERT_EQ(s.data.rows.size(), 3u);
        EXPECT_EQ(s.answers()[2], row(3).answer);
        EXPECT_EQ(s.data.rows[1].time, row(2).time);
        // ... and held while it is offered.
        EXPECT_THROW(psi::LoadStoredSession(sessionPath), psi::StoredSessionInUse);

        // Resumed: the writer keeps the lock after the scan is gone.
        psi::TrialDataWriter resumed = psi::TrialDataWriter::Continue(s);
        w2 = std::move(resumed);
    }
    EXPECT_THROW(psi::LoadStoredSession(sessionPath), psi::StoredSessionInUse);

    // Complete: no longer offered, both files kept.  Discarded: both gone.
    w2.MarkComplete();
    EXPECT_TRUE(psi::LoadStoredSession(sessionPath).info.complete);
    EXPECT_TRUE(exists(dataPath));
    const std::string discarded = w.dataPath();
    w.Discard();
    EXPECT_FALSE(exists(discarded));
    EXPECT_TRUE(psi::FindUnfinishedSessions(dir.path).empty());
}

TEST(DataFile, TornLastLineIsIgnoredAndCutOffWhenTheSessionGoesOn)
{
    TempDir dir;
    std::string dataPath, sessionPath;
    {
        psi::TrialDataWriter w = psi::TrialDataWriter::Create(dir.path, info());
        w.Append(row(1));
        w.Append(row(2));
        dataPath = w.dataPath();
        sessionPath = w.sessionPath();
    }
    spit(dataPath, "3,1,2,21,21", std::ios::app);  // the power went off here
    const psi::StoredSession s = psi::LoadStoredSession(sessionPath);
    EXPECT_TRUE(s.data.tornLastLine);
    ASSERT_EQ(s.data.rows.size(), 2u);

    psi::TrialDataWriter w = psi::TrialDataWriter::Continue(s);
    w.Append(row(3));
    const psi::TrialData again = psi::ParseTrialData(slurp(dataPath), dataPath);
    EXPECT_FALSE(again.tornLastLine);
    ASSERT_EQ(again.rows.size(), 3u);
    EXPECT_EQ(again.rows[2].answer, row(3).answer);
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
    noOrder.replace(noOrder.find("series_order="), 13, "series_orderx");
    std::string shortOrder = text;
    shortOrder.replace(shortOrder.find("series_order=") + 13, 2, "");
    const Case cases[] = {
        {"not a session", "hello\n"},
        {"key unknown", text + "colour=blue\n"},
        {"order missing", noOrder},
        {"order short", shortOrder},
        {"control characters in a value", std::string(text).replace(text.find("version=1.2.3"), 13,
                                                                     "version=a\r\r")},
    };
    for (const Case& c : cases) {
        spit(sessionPath, c.text);
        const auto found = psi::FindUnfinishedSessions(dir.path);
        ASSERT_EQ(found.size(), 1u) << c.name;
        EXPECT_FALSE(found[0].session) << c.name;
        EXPECT_NE(found[0].error.find(sessionPath + ":"), std::string::npos) << found[0].error;
        EXPECT_EQ(slurp(sessionPath), c.text) << c.name;
    }
}

// A disk that fills up in the middle of a row: the row is cut off again and
// waits, with every later one, for the next answer or the save.  A disk that
// frees up in time leaves a complete file; one that stays full leaves the
// missing rows named, with the reason, in the completed session file.
TEST(DataFile, FailedRowsWaitAndAreWrittenInOrderOrNamed)
{
    for (const bool freedBeforeSave : {true, false}) {
        SCOPED_TRACE(freedBeforeSave ? "freed before the save" : "still full at the save");
        TempDir dir;
        std::string dataPath, sessionPath;
        {
            psi::TrialDataWriter w = psi::TrialDataWriter::Create(dir.path, info());
            for (int t = 1; t <= 12; ++t)
                w.Append(row(t));
            dataPath = w.dataPath();
            sessionPath = w.sessionPath();
        }
        const std::string before = slurp(dataPath);
        // In a child: a file size limit a few bytes beyond the file makes the
        // next row's write stop in the middle, as a full disk does; the small
        // session file still fits.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const psi::StoredSession s = psi::LoadStoredSession(sessionPath);
            psi::TrialDataWriter w = psi::TrialDataWriter::Continue(s);
            const rlimit limit{static_cast<rlim_t>(before.size() + 10), RLIM_INFINITY};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(10);
            for (int t = 13; t <= 14; ++t) {
                try {
                    w.Append(row(t));
                    ::_exit(11);
                } catch (const psi::DataFileError&) {
                }
                if (slurp(dataPath) != before)
                    ::_exit(12);  // a torn row left behind
            }
            if (w.Waiting() != std::vector<int>{13, 14})
                ::_exit(13);
            if (freedBeforeSave) {
                const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
                ::setrlimit(RLIMIT_FSIZE, &none);
            }
            try {
                w.MarkComplete("/results/run1.txt");
            } catch (const psi::DataFileError&) {
                ::_exit(14);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(psi::FindUnfinishedSessions(dir.path).empty());
        const psi::StoredSessionInfo done = psi::ParseSessionFile(slurp(sessionPath), sessionPath);
        EXPECT_TRUE(done.complete);
        EXPECT_EQ(done.resultsFile, "/results/run1.txt");
        const psi::TrialData rows = psi::ParseTrialData(slurp(dataPath), dataPath);
        if (freedBeforeSave) {
            ASSERT_EQ(rows.rows.size(), 14u);
            EXPECT_EQ(slurp(dataPath), before + psi::FormatTrialRow(rows.rows[12]) + psi::FormatTrialRow(rows.rows[13]));
            EXPECT_EQ(rows.rows[13].answer, row(14).answer);
            EXPECT_TRUE(done.rowsMissing.empty());
            EXPECT_EQ(slurp(sessionPath).find("rows_missing"), std::string::npos);
        } else {
            EXPECT_EQ(slurp(dataPath), before);
            EXPECT_EQ(done.rowsMissing, (std::vector<int>{13, 14}));
            EXPECT_NE(slurp(sessionPath).find("\nrows_missing=13-14\n"), std::string::npos);
            EXPECT_NE(done.rowsMissingReason.find(std::strerror(EFBIG)), std::string::npos) << done.rowsMissingReason;
        }
    }
}

// Links planted in the data folder never make the program write elsewhere.
TEST(DataFile, PlantedLinksAreNotFollowed)
{
    TempDir dir;
    TempDir outside;
    const std::string victim = outside.path + "/victim";
    spit(victim, "precious\n");
    psi::TrialDataWriter w = psi::TrialDataWriter::Create(dir.path, info());
    // The old fixed temporary name, as a hard link to a file elsewhere.
    ASSERT_EQ(::link(victim.c_str(), (w.sessionPath() + ".tmp").c_str()), 0);
    w.MarkComplete();
    EXPECT_EQ(slurp(victim), "precious\n");

    psi::TrialDataWriter w2 = psi::TrialDataWriter::Create(dir.path, info());
    ASSERT_EQ(::unlink(w2.sessionPath().c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), w2.sessionPath().c_str()), 0);
    EXPECT_THROW(w2.MarkComplete(), psi::DataFileError);
    EXPECT_EQ(slurp(victim), "precious\n");
}

// A complete session is known by its session file: its data file is not
// even read (it may be gone or damaged; the results are saved).
TEST(DataFile, CompleteSessionIsNotOfferedWhateverItsDataFile)
{
    TempDir dir;
    psi::TrialDataWriter w = psi::TrialDataWriter::Create(dir.path, info());
    w.Append(row(1));
    w.MarkComplete();
    spit(w.dataPath(), "damaged");
    EXPECT_TRUE(psi::FindUnfinishedSessions(dir.path).empty());
    ASSERT_EQ(::unlink(w.dataPath().c_str()), 0);
    EXPECT_TRUE(psi::FindUnfinishedSessions(dir.path).empty());
}

TEST(DataFile, LabelsAreLettersAndDigitsAndTheRefusalNamesTheCharacter)
{
    for (const char* good : {"", "P01", "sub1", "A", "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"})
        EXPECT_FALSE(psi::LabelProblem(good)) << good;
    const struct {
        std::string label;
        std::string named;
    } bad[] = {
        {"P-01", "\"-\""}, {"P 1", "\" \""}, {"P_1", "\"_\""}, {"../x", "\".\""},
        {"Jos\xC3\xA9", "\"\xC3\xA9\""},  // a letter, but not ASCII
        {"a\nb", "U+000A"}, {"a\x7f", "U+007F"},
        // Named, not shown: they would turn or hide the message's text.
        {"P\xE2\x80\xAE" "01", "U+202E"}, {"\xE2\x80\x8F", "U+200F"}, {"a\xE2\x80\xA8", "U+2028"},
    };
    for (const auto& c : bad) {
        const auto problem = psi::LabelProblem(c.label);
        ASSERT_TRUE(problem) << c.label;
        EXPECT_NE(problem->find("the character " + c.named + " is not allowed"), std::string::npos) << *problem;
    }
    EXPECT_TRUE(psi::LabelProblem(std::string(65, 'a')));

    // The writer refuses them too, before any file exists.
    TempDir dir;
    psi::StoredSessionInfo s = info();
    s.participant = "../../etc";
    EXPECT_THROW(psi::TrialDataWriter::Create(dir.path, s), psi::DataFileError);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(DataFile, LabelsAndGeometryGoIntoTheNamesTheSessionFileAndTheAngles)
{
    TempDir dir;
    psi::StoredSessionInfo s = info();
    s.participant = "P01";
    s.session = "2";
    s.geometry = {1920, 1080, 531.36, 298.89, 480, 59.94, 57};
    psi::TrialDataWriter w = psi::TrialDataWriter::Create(dir.path, s);
    const std::string name = w.dataPath().substr(dir.path.size() + 1);
    EXPECT_EQ(name.substr(0, 20), "psi3-sub-P01-ses-2-2") << name;
    w.Append(row(1));  // ix 7: 184 pixels, 183 drawn
    const std::string expectedArcmin = [] {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.3f", 2 * std::atan(183 * 0.25 / 1140) * 180 / M_PI * 60);
        return std::string(buf);
    }();
    EXPECT_NE(slurp(w.dataPath()).find("\n1,1,1,7,184,183," + expectedArcmin + ",0,"), std::string::npos)
        << slurp(w.dataPath());

    const psi::StoredSessionInfo back = psi::ParseSessionFile(slurp(w.sessionPath()), "s");
    EXPECT_EQ(back.participant, "P01");
    EXPECT_EQ(back.session, "2");
    EXPECT_EQ(back.geometry, s.geometry);

    // Either label alone, and none: as before.
    for (const auto& [participant, session, prefix] :
         {std::tuple{"P02", "", "psi3-sub-P02-2"}, std::tuple{"", "3", "psi3-ses-3-2"}, std::tuple{"", "", "psi3-2"}}) {
        psi::StoredSessionInfo t = info();
        t.participant = participant;
        t.session = session;
        const psi::TrialDataWriter other = psi::TrialDataWriter::Create(dir.path, t);
        EXPECT_EQ(other.dataPath().substr(dir.path.size() + 1, std::strlen(prefix)), prefix);
    }
}

TEST(DataFile, TheSidecarDescribesEveryColumnAndTheSetUp)
{
    TempDir dir;
    psi::StoredSessionInfo s = info();
    s.participant = "P01";
    s.geometry = {1920, 1080, 0, 0, 480, 0, 57};  // nothing reported, width given
    const psi::TrialDataWriter w = psi::TrialDataWriter::Create(dir.path, s);
    const nlohmann::json j = nlohmann::json::parse(slurp(w.jsonPath()));
    EXPECT_EQ(j["TaskName"], "linelength");
    EXPECT_EQ(j["Participant"], "P01");
    EXPECT_EQ(j["Session"], "");
    EXPECT_EQ(j["NumberOfTrials"], 80);
    EXPECT_EQ(j["StandardDrawnPx"], 199);
    EXPECT_NEAR(j["StandardArcmin"].get<double>(), 299.8586888729132, 1e-9);
    EXPECT_TRUE(j["DisplayGeometry"]["RefreshRateHz"].is_null());
    EXPECT_EQ(j["DisplayGeometry"]["MmPerPixel"], 0.25);
    // Every column of the header, described, in its order.
    std::string columns;
    for (const psi::ColumnDescription& c : psi::TrialColumns()) {
        if (!columns.empty())
            columns += ',';
        columns += c.name;
        EXPECT_TRUE(j[c.name].contains("LongName") && j[c.name].contains("Description")) << c.name;
    }
    EXPECT_EQ(columns, psi::kTrialDataHeader);
    EXPECT_EQ(j["answer"]["Levels"], (nlohmann::json{{"-1", "St.1 > St.2"}, {"0", "St.1 = St.2"}, {"1", "St.1 < St.2"}}));
    EXPECT_EQ(j["x_arcmin"]["Units"], "arcmin");

    const psi::JsonSidecar back = psi::ParseJsonSidecar(slurp(w.jsonPath()), "j");
    EXPECT_EQ(back.participant, "P01");
    EXPECT_EQ(back.geometry, s.geometry);
    EXPECT_THROW(psi::ParseJsonSidecar("{\"TaskName\": 1}", "j"), psi::DataFileError);

    // Without geometry: null, not invented.
    psi::StoredSessionInfo unknown = info();
    const psi::TrialDataWriter u = psi::TrialDataWriter::Create(dir.path, unknown);
    const nlohmann::json k = nlohmann::json::parse(slurp(u.jsonPath()));
    EXPECT_TRUE(k["StandardArcmin"].is_null());
    EXPECT_TRUE(k["DisplayGeometry"]["ScreenWidthMm"].is_null());
    // What the system did not report is null too, never 0, and reads back.
    EXPECT_TRUE(j["DisplayGeometry"]["ReportedWidthMm"].is_null());
    EXPECT_TRUE(j["DisplayGeometry"]["ReportedHeightMm"].is_null());
    unknown.geometry.widthPx = unknown.geometry.heightPx = 0;
    unknown.started = "2026-12-15T09:13:08.123+01:00";  // a file of its own
    const psi::TrialDataWriter n = psi::TrialDataWriter::Create(dir.path, unknown);
    EXPECT_TRUE(nlohmann::json::parse(slurp(n.jsonPath()))["DisplayGeometry"]["ScreenWidthPx"].is_null());
    EXPECT_EQ(psi::ParseJsonSidecar(slurp(n.jsonPath()), "n").geometry, unknown.geometry);
}

TEST(DataFile, FilesOfTheEarlierLayoutAreReadAndGoOnInTheirLayout)
{
    TempDir dir;
    const std::string sessionPath = dir.path + "/psi3-20261215-091208.session";
    const std::string dataPath = dir.path + "/psi3-20261215-091208.csv";
    // What the earlier version wrote: seven keys, ten columns.
    std::string order;
    for (int t = 1; t <= psi::kTrials; ++t)
        order += t % 2 == 1 ? '1' : '2';
    spit(sessionPath, "# psi3 trial data session\nversion=1.0.0\nstarted=2026-12-15T09:12:08.123+01:00\n"
                      "series_order=" + order + "\nscreen_width_px=1280\nscreen_height_px=800\nlogical_dpi=96\n"
                      "status=running\n");
    spit(dataPath, std::string(psi::kTrialDataHeaderWithoutAngles) + "\n"
                       + "1,1,1,7,184,0,813.500,2000.013,2000.007,2026-12-15T09:13:01.000+01:00\n");
    const psi::StoredSession s = psi::LoadStoredSession(sessionPath);
    EXPECT_EQ(s.info.participant, "");
    EXPECT_FALSE(s.info.geometry.known());
    EXPECT_EQ(s.info.geometry.widthPx, 1280);
    EXPECT_FALSE(s.data.withAngles);
    ASSERT_EQ(s.data.rows.size(), 1u);
    EXPECT_EQ(s.data.rows[0].answer, row(1).answer);

    psi::TrialDataWriter w = psi::TrialDataWriter::Continue(s);
    w.Append(row(2));
    EXPECT_EQ(slurp(dataPath).substr(slurp(dataPath).rfind("\n2,")), "\n2,2,1,14,198,1,814.500,2000.013,2000.007,"
                                                                    "2026-12-15T09:13:02.000+01:00\n");
    EXPECT_EQ(psi::ParseTrialData(slurp(dataPath), dataPath).rows.size(), 2u);
}
