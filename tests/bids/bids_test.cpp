// The BIDS export: what it writes, that it writes it once, how it numbers
// runs, and that every refusal leaves the dataset as it was.
#include "bids/bids.h"

#include "analysis/analysis.h"
#include "formats/datafile.h"
#include "formats/procedure.h"
#include "formats/text.h"
#include "tests/support/testfiles.h"
#include "tests/apps/simulated_runs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <csignal>
#include <sys/resource.h>

namespace fs = std::filesystem;

namespace {

// Every name below `root` with what it is: a file's bytes, a link's target,
// or "folder".  Two equal snapshots mean the same names and the same bytes.
std::map<std::string, std::string> snapshot(const std::string& root)
{
    std::map<std::string, std::string> out;
    if (!fs::exists(fs::symlink_status(root)))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (e.is_symlink())
            out[rel] = "link -> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            out[rel] = "folder";
        else
            out[rel] = slurp(e.path().string());
    }
    return out;
}

// The data files of the tests, simulated once for all of them.
struct Runs {
    TempDir dir;
    std::string p1s1a, p1s1b, p1s2, p2, unlabelled, unfinished, badLabel, simulated, simulatedP01;
    Runs()
    {
        const std::string d = dir.path;
        p1s1a = WriteRunFiles(d, {"P01", "1", "2026-12-01T09:00:00.000+01:00", 1, true});
        p1s1b = WriteRunFiles(d, {"P01", "1", "2026-12-01T10:00:00.000+01:00", 2, false});
        p1s2 = WriteRunFiles(d, {"P01", "2", "2026-12-08T09:00:00.000+01:00", 3, true});
        p2 = WriteRunFiles(d, {"P02", "", "2026-12-02T09:00:00.000+01:00", 4, false});
        unlabelled = WriteRunFiles(d, {"", "", "2026-12-03T09:00:00.000+01:00", 5, true});
        unfinished = WriteRunFiles(d, {"P03", "", "2026-12-04T09:00:00.000+01:00", 6, false, 40});
        simulated = WriteRunFiles(d, {"S01", "", "2026-12-05T09:00:00.000+01:00", 7, false, psi::kTrials, true});
        simulatedP01 = WriteRunFiles(d, {"P01", "1", "2026-12-06T09:00:00.000+01:00", 8, false, psi::kTrials, true});
        // A copy of a run whose session file names a participant that is no
        // BIDS label (by hand: the program writes only letters and digits).
        badLabel = d + "/copy-bad-label.csv";
        spit(badLabel, slurp(p2));
        std::string session = slurp(p2.substr(0, p2.size() - 4) + ".session");
        const std::size_t at = session.find("participant=P02");
        session.replace(at, 15, "participant=P_2");
        spit(d + "/copy-bad-label.session", session);
    }
};

const Runs& runs()
{
    static const Runs r;
    return r;
}

psi::bids::Options options(const std::string& root)
{
    psi::bids::Options o;
    o.root = root;
    o.authors = {"Ada Lovelace", "Alan Turing"};
    return o;
}

// The cells of each line of a TSV.
std::vector<std::vector<std::string>> cellsOfTsv(const std::string& tsv)
{
    std::vector<std::vector<std::string>> lines(1);
    std::size_t start = 0;
    while (start < tsv.size()) {
        const std::size_t end = tsv.find_first_of("\t\n", start);
        lines.back().push_back(tsv.substr(start, end - start));
        if (tsv[end] == '\n' && end + 1 < tsv.size())
            lines.emplace_back();
        start = end + 1;
    }
    return lines;
}

// Tab-separated, "n/a" for empty, and response_time beside response_ms:
// back to the data file's CSV.
std::string csvOfTsv(const std::string& tsv)
{
    const auto lines = cellsOfTsv(tsv);
    const auto seconds = std::size_t(std::find(lines[0].begin(), lines[0].end(), "response_time") - lines[0].begin());
    std::string out;
    for (const auto& cells : lines) {
        for (std::size_t c = 0; c < cells.size(); ++c)
            if (c != seconds)
                out += (cells[c] == "n/a" ? "" : cells[c]) + (c + 1 < cells.size() ? "," : "\n");
    }
    return out;
}

nlohmann::json jsonAt(const std::string& path)
{
    return nlohmann::json::parse(slurp(path));
}

std::string behPath(const std::string& root, const std::string& rel)
{
    return root + "/" + rel;
}

} // namespace

TEST(BidsExport, RowsColumnsAndDatasetFiles)
{
    TempDir out;
    const std::string root = out.path + "/ds";
    const auto exported = psi::bids::Export({runs().p1s1a, runs().p2}, options(root));
    ASSERT_EQ(exported.size(), 2u);
    EXPECT_EQ(exported[0].target, "sub-P01/ses-1/beh/sub-P01_ses-1_task-linelength_run-1_beh.tsv");
    EXPECT_EQ(exported[1].target, "sub-P02/beh/sub-P02_task-linelength_run-1_beh.tsv");
    for (const auto& e : exported) {
        SCOPED_TRACE(e.target);
        ASSERT_TRUE(e.added);
        // The rows read back through the trial data reader equal the file's.
        const std::string tsv = slurp(behPath(root, e.target));
        const psi::TrialData back = psi::ParseTrialData(csvOfTsv(tsv), e.target);
        const psi::TrialData original = psi::ParseTrialData(slurp(e.file), e.file);
        ASSERT_EQ(back.rows.size(), 80u);
        for (std::size_t r = 0; r < 80; ++r)
            EXPECT_EQ(psi::FormatTrialRow(back.rows[r]), psi::FormatTrialRow(original.rows[r]));
        // response_time is response_ms in seconds, right beside it.
        const auto cells = cellsOfTsv(tsv);
        const auto ms = std::size_t(std::find(cells[0].begin(), cells[0].end(), "response_ms") - cells[0].begin());
        ASSERT_EQ(cells[0].at(ms + 1), "response_time");
        EXPECT_EQ(cells[1][ms] + " " + cells[1][ms + 1], "701.000 0.701000");
        EXPECT_EQ(cells[80][ms] + " " + cells[80][ms + 1], "780.000 0.780000");
        // Every column is described, and the run names where it came from.
        const auto json = nlohmann::json::parse(slurp(behPath(root, e.target.substr(0, e.target.size() - 4) + ".json")));
        const std::string header = tsv.substr(0, tsv.find('\n'));
        for (std::size_t start = 0; start <= header.size();) {
            const std::size_t tab = std::min(header.find('\t', start), header.size());
            const std::string column = header.substr(start, tab - start);
            EXPECT_TRUE(json.contains(column) && json[column].contains("Description")) << column;
            start = tab + 1;
        }
        EXPECT_EQ(json["SourceFile"], fs::path(e.file).filename().string());
        EXPECT_EQ(json["TaskName"], "linelength");
        EXPECT_EQ(json["response_time"]["Units"], "s");
        EXPECT_FALSE(json.contains("DisplayGeometry"));
        // The run's estimates in the derivative, every column described.
        const std::string derived = root + "/derivatives/psi3/" + e.target.substr(0, e.target.size() - 8);
        const auto estimates = cellsOfTsv(slurp(derived + "_estimates.tsv"));
        const auto sidecar = jsonAt(derived + "_estimates.json");
        ASSERT_EQ(estimates.size(), 2u);
        for (const std::string& column : estimates[0])
            EXPECT_TRUE(sidecar.contains(column) && sidecar[column].contains("Description")) << column;
        EXPECT_EQ(estimates[1][0], e.target);  // the raw run they belong to
        const psi::RunAnalysis a = psi::AnalyzeRun(psi::ReadFinishedRun(e.file), 0.95);
        EXPECT_EQ(estimates[1][1], psi::CsvReal(a.est.EstMean));
        auto cell = [&](const std::string& column) {
            const auto at = std::find(estimates[0].begin(), estimates[0].end(), column);
            return at == estimates[0].end() ? std::string("no column ") + column
                                            : estimates[1][std::size_t(at - estimates[0].begin())];
        };
        EXPECT_EQ(cell("EstCrtrn_arcmin"), a.arcmin ? psi::CsvReal((*a.arcmin)[3]) : "n/a");
        EXPECT_EQ(cell("EstMean_s2"), psi::CsvReal(a.series[1].est.EstMean));
        EXPECT_EQ(estimates[1].back(), psi::FixedReal(psi::Real(a.fit.p), 3));  // Deviance_p, last
        EXPECT_FALSE(exists(derived + "_report.pdf"));  // no one to draw it here
    }
    // The display in SI units, null where it is not recorded (never 0).
    const auto known = jsonAt(behPath(root, "sub-P01/ses-1/beh/sub-P01_ses-1_task-linelength_run-1_beh.json"));
    EXPECT_EQ(known["StimulusPresentation"],
              nlohmann::json::parse(R"({"OperatingSystem": null, "SoftwareName": "psi3", "SoftwareVersion": "1.0.0",
                  "ProcedureName": "default", "ProcedureSHA256": ")" + psi::ProcedureSha256(psi::Procedure{}) + R"(",
                  "ScreenDistance": 0.57, "ScreenRefreshRate": 60.0, "ScreenResolution": [1920, 1080],
                  "ScreenSize": [0.531, 0.2997]})"));
    const auto unknown = jsonAt(behPath(root, "sub-P02/beh/sub-P02_task-linelength_run-1_beh.json"));
    for (const char* key : {"ScreenDistance", "ScreenRefreshRate", "ScreenSize"})
        EXPECT_TRUE(unknown["StimulusPresentation"][key].is_null()) << key;
    EXPECT_TRUE(unknown["ScreenWidthForVisualAngle"].is_null());
    EXPECT_TRUE(unknown["ReportedScreenSize"].is_null());
    // acq_time: the start in local time; the offset stays in StartTime.
    EXPECT_EQ(slurp(root + "/sub-P01/ses-1/sub-P01_ses-1_scans.tsv"),
              "filename\tacq_time\nbeh/sub-P01_ses-1_task-linelength_run-1_beh.tsv\t2026-12-01T09:00:00.000\n");
    EXPECT_EQ(jsonAt(root + "/derivatives/psi3/dataset_description.json")["DatasetType"], "derivative");
    // x_arcmin: numbers with a known geometry, n/a without.
    const std::string withGeometry = slurp(behPath(root, exported[0].target));
    const std::string without = slurp(behPath(root, exported[1].target));
    EXPECT_EQ(withGeometry.find("n/a"), std::string::npos);
    EXPECT_EQ(std::count(without.begin(), without.end(), '\n'), 81);
    EXPECT_EQ(psi::bids::SplitAuthors(" Ada Lovelace ;Alan Turing;; "),
              (std::vector<std::string>{"Ada Lovelace", "Alan Turing"}));
    const auto description = nlohmann::json::parse(slurp(root + "/dataset_description.json"));
    EXPECT_EQ(description["DatasetType"], "raw");
    EXPECT_EQ(description["Authors"], nlohmann::json({"Ada Lovelace", "Alan Turing"}));
    EXPECT_EQ(description["GeneratedBy"][0]["Name"], "psi3");
    EXPECT_EQ(slurp(root + "/participants.tsv"), "participant_id\tsimulated\nsub-P01\tfalse\nsub-P02\tfalse\n");
    EXPECT_TRUE(exists(root + "/README"));
    EXPECT_TRUE(exists(root + "/participants.json"));
    // Nothing beside ROOT but ROOT: the temporary folder is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path), fs::directory_iterator()), 1);
}

// A data file of an earlier version (without x_drawn_px and x_arcmin) gets
// the same _beh.tsv as the current layout of the same rows.
TEST(BidsExport, EarlierLayoutGetsTheCurrentColumns)
{
    TempDir out;
    const psi::TrialData data = psi::ParseTrialData(slurp(runs().p2), runs().p2);
    std::string old = std::string(psi::kTrialDataHeaderWithoutAngles) + "\n";
    for (const psi::TrialRow& row : data.rows)
        old += psi::FormatTrialRow(row, false);
    spit(out.path + "/old.csv", old);
    spit(out.path + "/old.session", slurp(runs().p2.substr(0, runs().p2.size() - 4) + ".session"));
    const auto current = psi::bids::Export({runs().p2}, options(out.path + "/current"));
    const auto earlier = psi::bids::Export({out.path + "/old.csv"}, options(out.path + "/earlier"));
    EXPECT_EQ(slurp(out.path + "/earlier/" + earlier[0].target), slurp(out.path + "/current/" + current[0].target));
}

TEST(BidsExport, ExportingAgainChangesNothing)
{
    TempDir out;
    const std::string root = out.path + "/ds";
    const std::vector<std::string> files = {runs().p1s1a, runs().p1s1b, runs().p1s2, runs().p2};
    psi::bids::Export(files, options(root));
    const auto before = snapshot(root);
    const auto again = psi::bids::Export(files, options(root));
    for (const auto& e : again)
        EXPECT_FALSE(e.added) << e.file;
    EXPECT_EQ(snapshot(root), before);
    // One of them alone, and the same file twice in one call.
    psi::bids::Export({runs().p1s1b, runs().p1s1b}, options(root));
    EXPECT_EQ(snapshot(root), before);
    // Without --authors the description keeps its authors.
    psi::bids::Options plain = options(root);
    plain.authors.clear();
    psi::bids::Export({runs().p2}, plain);
    EXPECT_EQ(snapshot(root), before);
}

TEST(BidsExport, RunsAreNumberedPerParticipantAndSessionAndKeepTheirNumbers)
{
    TempDir out;
    const std::string root = out.path + "/ds";
    // The later run first: it is run-1 for good; the earlier one joins as run-2.
    psi::bids::Export({runs().p1s1b}, options(root));
    const std::string beh = root + "/sub-P01/ses-1/beh/sub-P01_ses-1_task-linelength_run-";
    const std::string first = slurp(beh + "1_beh.tsv");
    const auto second = psi::bids::Export({runs().p1s1a, runs().p1s2}, options(root));
    EXPECT_EQ(slurp(beh + "1_beh.tsv"), first);
    EXPECT_EQ(second[0].target, "sub-P01/ses-1/beh/sub-P01_ses-1_task-linelength_run-2_beh.tsv");
    EXPECT_EQ(second[1].target, "sub-P01/ses-2/beh/sub-P01_ses-2_task-linelength_run-1_beh.tsv");
    EXPECT_EQ(slurp(root + "/participants.tsv"), "participant_id\tsimulated\nsub-P01\tfalse\n");

    // In one call the runs are numbered in the order they were recorded,
    // whatever the order of the files.
    const std::string root2 = out.path + "/ds2";
    const auto together = psi::bids::Export({runs().p1s1b, runs().p1s1a}, options(root2));
    EXPECT_EQ(together[0].file, runs().p1s1a);
    EXPECT_EQ(together[0].target, "sub-P01/ses-1/beh/sub-P01_ses-1_task-linelength_run-1_beh.tsv");
    EXPECT_EQ(together[1].target, "sub-P01/ses-1/beh/sub-P01_ses-1_task-linelength_run-2_beh.tsv");

    // The labels a report gives the runs are those of an export of them into
    // a new dataset.
    const std::vector<std::string> files = {runs().p1s2, runs().p1s1b, runs().p2, runs().p1s1a};
    std::vector<psi::bids::RunKey> keys;
    for (const std::string& f : files) {
        const psi::RecordedRun r = psi::ReadFinishedSession(f).recorded;
        keys.push_back({r.participant, r.session, r.started, f});
    }
    const std::vector<std::string> labels = psi::bids::RunLabels(keys);
    EXPECT_EQ(labels, (std::vector<std::string>{"sub-P01_ses-2_run-1", "sub-P01_ses-1_run-2", "sub-P02_run-1",
                                                "sub-P01_ses-1_run-1"}));
    for (const psi::bids::Exported& e : psi::bids::Export(files, options(out.path + "/ds3"))) {
        std::string leaf = fs::path(e.target).filename().string();
        leaf.erase(leaf.find("_task-linelength"), std::string("_task-linelength").size());
        leaf.erase(leaf.rfind("_beh.tsv"));
        EXPECT_EQ(leaf, labels[std::size_t(std::find(files.begin(), files.end(), e.file) - files.begin())]);
    }

    // --participant names a run recorded without a label; a participant
    // table with a column added by hand keeps it.
    spit(root + "/participants.tsv", "participant_id\tage\nsub-P01\t34\n");
    psi::bids::Options given = options(root);
    given.participant = "P03";
    psi::bids::Export({runs().unlabelled}, given);
    EXPECT_EQ(slurp(root + "/participants.tsv"),
              "participant_id\tage\tsimulated\nsub-P01\t34\tn/a\nsub-P03\tn/a\tfalse\n");
    EXPECT_TRUE(exists(root + "/sub-P03/beh/sub-P03_task-linelength_run-1_beh.tsv"));
    EXPECT_EQ(nlohmann::json::parse(slurp(root + "/sub-P03/beh/sub-P03_task-linelength_run-1_beh.json"))["Participant"],
              "P03");
}

// Each refusal: status 2, and the dataset (and anything a link points to)
// byte for byte as before.
TEST(BidsExport, RefusalsLeaveTheDatasetAsItWas)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& root, const std::string& outside)> prepare;
        std::function<std::vector<std::string>(const std::string& outside)> files;
        std::string participant;
        const char* message;  // a part of the first message
    };
    const auto one = [](std::string f) { return [f](const std::string&) { return std::vector<std::string>{f}; }; };
    const auto nothing = [](const std::string&, const std::string&) {};
    const std::string beh = "sub-P01/ses-1/beh/sub-P01_ses-1_task-linelength_run-1_beh";
    const std::vector<Case> cases = {
        {"an unfinished run", nothing, one(runs().unfinished), "", "not finished"},
        {"no participant label", nothing, one(runs().unlabelled), "", "no participant label"},
        {"a label with other characters", nothing, one(runs().badLabel), "", "participant"},
        {"--participant with a path in it", nothing, one(runs().unlabelled), "../x", "--participant"},
        {"--participant not the recorded one", nothing, one(runs().p2), "P09", "P09"},
        {"not a trial data file",
         [](const std::string&, const std::string& outside) { spit(outside + "/notes.csv", "hello\n"); },
         [](const std::string& outside) { return std::vector<std::string>{outside + "/notes.csv"}; }, "",
         "not a psi3 trial data file"},
        {"a session file for its data file", nothing,
         one(runs().p2.substr(0, runs().p2.size() - 4) + ".session"), "", "not a trial data file"},
        {"one bad file among good ones: none is exported", nothing,
         [](const std::string&) { return std::vector<std::string>{runs().p1s2, runs().unfinished}; }, "",
         "not finished"},
        {"the same run with other trials",
         [beh](const std::string& root, const std::string&) {
             std::string tsv = slurp(root + "/" + beh + ".tsv");
             tsv[tsv.rfind("\t700.") + 3] = '9';
             spit(root + "/" + beh + ".tsv", tsv);
         },
         one(runs().p1s1a), "", "other trials"},
        {"a run without a session for a participant with sessions", nothing, one(runs().unlabelled), "P01",
         "session"},
        {"a participant folder that is a link out of the dataset",
         [](const std::string& root, const std::string& outside) {
             fs::create_directory(outside + "/sub");
             fs::create_directory_symlink(outside + "/sub", root + "/sub-P02");
         },
         one(runs().p2), "", "symbolic link"},
        {"a beh folder that is a link",
         [](const std::string& root, const std::string& outside) {
             fs::create_directory(outside + "/beh");
             fs::create_directory(root + "/sub-P01/ses-2");
             fs::create_directory_symlink(outside + "/beh", root + "/sub-P01/ses-2/beh");
         },
         one(runs().p1s2), "", "symbolic link"},
        {"participants.tsv a link to a file outside",
         [](const std::string& root, const std::string& outside) {
             spit(outside + "/table.tsv", "participant_id\n");
             fs::remove(root + "/participants.tsv");
             fs::create_symlink(outside + "/table.tsv", root + "/participants.tsv");
         },
         one(runs().p2), "", "symbolic link"},
        {"a run's sidecar a link",
         [beh](const std::string& root, const std::string& outside) {
             fs::rename(root + "/" + beh + ".json", outside + "/sidecar.json");
             fs::create_symlink(outside + "/sidecar.json", root + "/" + beh + ".json");
         },
         one(runs().p1s1b), "", "symbolic link"},
        {"dataset_description.json a link",
         [](const std::string& root, const std::string& outside) {
             fs::rename(root + "/dataset_description.json", outside + "/d.json");
             fs::create_symlink(outside + "/d.json", root + "/dataset_description.json");
         },
         one(runs().p2), "", "symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir out;
        const std::string root = out.path + "/ds";
        const std::string outside = out.path + "/outside";
        fs::create_directory(outside);
        psi::bids::Export({runs().p1s1a}, options(root));
        c.prepare(root, outside);
        const std::vector<std::string> files = c.files(outside);
        const auto before = snapshot(root);
        const auto beforeOutside = snapshot(outside);
        psi::bids::Options o = options(root);
        o.participant = c.participant;
        try {
            psi::bids::Export(files, o);
            ADD_FAILURE() << "not refused";
        } catch (const psi::bids::ExportError& e) {
            EXPECT_EQ(e.status(), 2);
            EXPECT_NE(e.messages().front().find(c.message), std::string::npos) << e.messages().front();
        }
        EXPECT_EQ(snapshot(root), before);
        EXPECT_EQ(snapshot(outside), beforeOutside);
        EXPECT_EQ(std::distance(fs::directory_iterator(out.path), fs::directory_iterator()), 2);
    }
}

TEST(BidsExport, RootThatIsNoDatasetIsRefused)
{
    TempDir out;
    spit(out.path + "/thesis.txt", "mine\n");
    const auto before = snapshot(out.path);
    try {
        psi::bids::Export({runs().p2}, options(out.path));
        ADD_FAILURE() << "not refused";
    } catch (const psi::bids::ExportError& e) {
        EXPECT_EQ(e.status(), 2);
        EXPECT_NE(e.messages().front().find("not a BIDS dataset"), std::string::npos);
    }
    EXPECT_EQ(snapshot(out.path), before);
    // An empty folder is made a dataset.
    fs::create_directory(out.path + "/empty");
    psi::bids::Export({runs().p2}, options(out.path + "/empty/"));
    EXPECT_TRUE(exists(out.path + "/empty/dataset_description.json"));
}

// A write that fails (here: beyond the file size limit, which holds for root
// too) is status 1 and leaves the dataset as it was: nothing is renamed into
// place before every file is written, and the temporary folder goes.
TEST(BidsExport, AFailedWriteLeavesTheDatasetAsItWas)
{
    TempDir out;
    const std::string root = out.path + "/ds";
    psi::bids::Export({runs().p1s1a}, options(root));
    const auto before = snapshot(root);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 1000;  // less than a _beh.tsv
    ::setrlimit(RLIMIT_FSIZE, &small);
    try {
        psi::bids::Export({runs().p2}, options(root));
        ADD_FAILURE() << "no write error";
    } catch (const psi::bids::ExportError& e) {
        EXPECT_EQ(e.status(), 1);
        EXPECT_NE(e.messages().front().find("File too large"), std::string::npos) << e.messages().front();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(snapshot(root), before);
}

// --participants: its columns join participants.tsv by participant_id
// (participants it does not name get n/a, its rows of others are left
// out), described by its FILE.json where that says something; simulated
// says which participants' runs psi3-simulate made.
TEST(BidsExport, ParticipantsTableAndSimulatedRuns)
{
    TempDir out;
    const std::string root = out.path + "/ds";
    psi::bids::Options o = options(root);
    o.participantsFile = out.path + "/people.tsv";
    spit(o.participantsFile, "participant_id\tage\thandedness\r\nsub-P01\t34\tright\r\nsub-P09\t51\t\r\n");
    spit(out.path + "/people.json", R"({"age": {"Description": "Age in years", "Units": "year"}})");
    psi::bids::Export({runs().p1s1a, runs().p2, runs().simulated}, o);
    EXPECT_EQ(slurp(root + "/participants.tsv"), "participant_id\tsimulated\tage\thandedness\n"
                                                 "sub-P01\tfalse\t34\tright\n"
                                                 "sub-P02\tfalse\tn/a\tn/a\n"
                                                 "sub-S01\ttrue\tn/a\tn/a\n");
    const auto described = jsonAt(root + "/participants.json");
    EXPECT_EQ(described["age"], nlohmann::json::parse(R"({"Description": "Age in years", "Units": "year"})"));
    EXPECT_TRUE(described["handedness"].contains("Description"));
    EXPECT_EQ(described["simulated"]["Levels"].size(), 2u);
    EXPECT_TRUE(described["simulated"]["Levels"].contains("true"));

    // The same again changes nothing; a value changed in the file replaces
    // the dataset's.
    const auto before = snapshot(root);
    psi::bids::Export({runs().p1s1a, runs().p2, runs().simulated}, o);
    EXPECT_EQ(snapshot(root), before);
    spit(o.participantsFile, "participant_id\tage\nsub-P02\t29\n");
    psi::bids::Export({runs().p2}, o);
    EXPECT_EQ(slurp(root + "/participants.tsv"), "participant_id\tsimulated\tage\thandedness\n"
                                                 "sub-P01\tfalse\t34\tright\n"
                                                 "sub-P02\tfalse\t29\tn/a\n"
                                                 "sub-S01\ttrue\tn/a\tn/a\n");

    // A simulated observer under the label of a person is refused.
    const auto beforeSimulated = snapshot(root);
    try {
        psi::bids::Export({runs().simulatedP01}, options(root));
        ADD_FAILURE() << "not refused";
    } catch (const psi::bids::ExportError& e) {
        EXPECT_EQ(e.status(), 2);
        EXPECT_NE(e.messages().front().find("sub-P01 has simulated false"), std::string::npos) << e.messages().front();
    }
    EXPECT_EQ(snapshot(root), beforeSimulated);
}

// A --participants table that cannot be merged: status 2, naming the file
// (and line), and the dataset as it was.
TEST(BidsExport, ParticipantsFileRefusals)
{
    struct Case {
        const char* what;
        std::optional<std::string> table;  // none: no file
        std::string json;                  // FILE.json beside it, when not empty
        const char* message;
    };
    const std::vector<Case> cases = {
        {"a missing file", std::nullopt, "", "people.tsv: "},
        {"an empty file", "", "", "people.tsv: no header row"},
        {"no participant_id column", "id\tage\nsub-P02\t3\n", "", "people.tsv: no participant_id column"},
        {"a column twice", "participant_id\tage\tage\n", "", "people.tsv:1: the column \"age\" twice"},
        {"a column without a name", "participant_id\t\tage\n", "", "people.tsv:1: column 2 has no name"},
        {"a row with a cell missing", "participant_id\tage\nsub-P02\n", "", "people.tsv:2: 1 cells, but the header has 2"},
        {"a row with a cell more", "participant_id\tage\nsub-P02\t3\t4\n", "", "people.tsv:2: 3 cells"},
        {"a participant twice", "participant_id\tage\nsub-P02\t3\n\nsub-P02\t4\n", "",
         "people.tsv:4: sub-P02 again (also line 2)"},
        {"a participant without sub-", "participant_id\nP02\n", "", "people.tsv:2: participant_id \"P02\" is not sub-"},
        {"a label with other characters", "participant_id\nsub-P_2\n", "", "is not sub-<label>"},
        {"the export's own column", "participant_id\tsimulated\nsub-P02\tyes\n", "", "column \"simulated\""},
        {"a description that is no JSON object", "participant_id\tage\nsub-P02\t3\n", "[1, 2]",
         "people.json: not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir out;
        const std::string root = out.path + "/ds";
        psi::bids::Export({runs().p1s1a}, options(root));
        psi::bids::Options o = options(root);
        o.participantsFile = out.path + "/people.tsv";
        if (c.table)
            spit(o.participantsFile, *c.table);
        if (!c.json.empty())
            spit(out.path + "/people.json", c.json);
        const auto before = snapshot(root);
        try {
            psi::bids::Export({runs().p2}, o);
            ADD_FAILURE() << "not refused";
        } catch (const psi::bids::ExportError& e) {
            EXPECT_EQ(e.status(), 2);
            EXPECT_NE(e.messages().front().find(c.message), std::string::npos) << e.messages().front();
        }
        EXPECT_EQ(snapshot(root), before);
    }
}

// --license goes into the description of the dataset and of its
// derivative; an export without it keeps the one there, another replaces it.
TEST(BidsExport, LicenseOfBothDescriptions)
{
    TempDir out;
    const std::string root = out.path + "/ds";
    const auto licenses = [&] {
        return jsonAt(root + "/dataset_description.json").value("License", "none") + " "
               + jsonAt(root + "/derivatives/psi3/dataset_description.json").value("License", "none");
    };
    psi::bids::Export({runs().p2}, options(root));
    EXPECT_EQ(licenses(), "none none");
    struct Step {
        const char* license;
        const char* expected;
    };
    for (const Step& step : {Step{"CC0-1.0", "CC0-1.0 CC0-1.0"}, Step{"", "CC0-1.0 CC0-1.0"},
                             Step{"CC-BY-4.0", "CC-BY-4.0 CC-BY-4.0"}}) {
        SCOPED_TRACE(step.license);
        psi::bids::Options o = options(root);
        o.license = step.license;
        psi::bids::Export({runs().p2}, o);
        EXPECT_EQ(licenses(), step.expected);
    }
    EXPECT_EQ(jsonAt(root + "/dataset_description.json")["Authors"].size(), 2u);
}

// The report comes from the caller, once per run, for the run named by its
// data file alone.  A dataset of an earlier version (no response_time, no
// derivative) keeps its runs and gets what it lacks.
TEST(BidsExport, ReportsAndWhatEarlierExportsLack)
{
    TempDir out;
    const std::string root = out.path + "/ds";
    psi::bids::Options o = options(root);
    int calls = 0;
    o.report = [&calls](const psi::FinishedRun& run, const psi::RunAnalysis& a, const std::string& label) {
        ++calls;
        EXPECT_FALSE(a.jointPost.empty());  // the report draws the posterior
        return "report of " + run.path + " " + label + " " + psi::CsvReal(a.est.EstMean);
    };
    psi::bids::Export({runs().p1s1a}, o);
    const std::string beh = root + "/sub-P01/ses-1/beh/sub-P01_ses-1_task-linelength_run-1_beh.tsv";
    const std::string derived = root + "/derivatives/psi3/sub-P01/ses-1/beh/sub-P01_ses-1_task-linelength_run-1_";
    const std::string report = slurp(derived + "report.pdf");
    EXPECT_EQ(report.substr(0, report.rfind(' ')),
              "report of " + fs::path(runs().p1s1a).filename().string() + " sub-P01_ses-1_run-1");
    EXPECT_EQ(calls, 1);
    psi::bids::Export({runs().p1s1a}, o);
    EXPECT_EQ(calls, 1);

    // As an earlier version left it: the _beh.tsv without response_time,
    // no derivative files, no scans.tsv, participants.tsv without simulated.
    std::string old;
    for (const auto& cells : cellsOfTsv(slurp(beh))) {
        std::string line;
        for (std::size_t c = 0; c < cells.size(); ++c)
            if (c != 9)  // response_time
                line += cells[c] + (c + 1 < cells.size() ? "\t" : "\n");
        old += line;
    }
    ASSERT_EQ(old.find("response_time"), std::string::npos);
    spit(beh, old);
    fs::remove_all(root + "/derivatives");
    fs::remove(root + "/sub-P01/ses-1/sub-P01_ses-1_scans.tsv");
    spit(root + "/participants.tsv", "participant_id\nsub-P01\n");
    const auto again = psi::bids::Export({runs().p1s1a}, o);
    EXPECT_FALSE(again[0].added);
    EXPECT_EQ(slurp(beh), old);
    EXPECT_EQ(slurp(derived + "report.pdf"), report);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(exists(derived + "estimates.tsv"));
    EXPECT_TRUE(exists(root + "/derivatives/psi3/dataset_description.json"));
    EXPECT_TRUE(exists(root + "/sub-P01/ses-1/sub-P01_ses-1_scans.tsv"));
    EXPECT_EQ(slurp(root + "/participants.tsv"), "participant_id\tsimulated\nsub-P01\tfalse\n");
}
