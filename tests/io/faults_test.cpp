// Every writer under every single failure of the file system: for each
// system call that a writer makes (counted in a run without faults), that
// call fails (EIO or ENOSPC) and the writer must report it with its reason,
// leave no temporary behind, and leave the files as they were, or, once the
// new file is renamed into place, as the whole new state.  A failure that
// the writer may pass over (the clean-up of an earlier save's leftovers, or
// of its own temporary folder once all is in place) must end in the whole
// new state, and what such a clean-up left is gone after the next run.
#include "analysis/analysis.h"
#include "bids/bids.h"
#include "formats/finishedrun.h"
#include "io/safewrite.h"
#include "io/target.h"
#include "pictures/pictures.h"
#include "session/simdata.h"
#include "session/store.h"
#include "study/study.h"
#include "tests/apps/simulated_runs.h"
#include "tests/support/faults.h"
#include "tests/support/testfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The error a writer reports; nullopt when it reports success.
using Outcome = std::optional<std::string>;
using Action = std::function<Outcome()>;

// A writer of the table: `prepare` puts the old files in `dir` and returns
// the write to make.  `commitCall` is the call that puts the new state in
// place at once (a rename); from its first call on, a reported failure may
// leave the whole new state.  Empty: the writer undoes everything on failure.
struct WriterCase {
    const char* name;
    std::function<Action(const std::string& dir)> prepare;
    const char* commitCall;
    bool (*available)() = nullptr;  // whether this build has the writer; null: always
};

// Every name below `root` with a file's bytes or "folder"; a session's time
// stamp in names and bytes, and a PDF's creation time, are written as TIME,
// so that runs in different seconds compare equal.
std::map<std::string, std::string> snapshot(const std::string& root)
{
    static const std::regex stamp("[0-9]{8}-[0-9]{6}");
    static const std::regex pdfDate("D:[0-9]{14}");  // a report's creation time
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = std::regex_replace(fs::relative(e.path(), root).string(), stamp, "TIME");
        out[rel] = e.is_directory()
            ? std::string("folder")
            : std::regex_replace(std::regex_replace(slurp(e.path().string()), stamp, "TIME"), pdfDate, "D:TIME");
    }
    return out;
}

// The names of a snapshot and, for a file that differs from `other`, a
// mark: enough to see what a failed write left.
std::string differences(const std::map<std::string, std::string>& files, const std::map<std::string, std::string>& other)
{
    std::string out;
    for (const auto& [name, bytes] : files) {
        const auto there = other.find(name);
        out += name + (there == other.end() ? " (not there)" : there->second != bytes ? " (other bytes)" : "") + "\n";
    }
    return out;
}

std::vector<std::string> temporaries(const std::map<std::string, std::string>& files)
{
    std::vector<std::string> out;
    for (const auto& [name, bytes] : files)
        if (name.find(psi::kTemporaryInfix) != std::string::npos || name.find(".psi3-bids-") != std::string::npos
            || name.find(".psi3-run-") != std::string::npos)
            out.push_back(name);
    return out;
}

psi::StoredSessionInfo sessionInfo()
{
    psi::StoredSessionInfo info;
    info.version = "1.0.0";
    info.started = "2026-12-15T09:12:08.123+01:00";
    info.participant = "P01";
    info.session = "2";
    for (int t = 1; t <= psi::kTrials; ++t)
        info.order[std::size_t(t)] = t % 2 + 1;
    info.geometry.widthPx = 1920;
    info.geometry.heightPx = 1080;
    info.logicalDpi = 96;
    return info;
}

psi::TrialRow trialRow(int t)
{
    psi::TrialRow row;
    row.answer = {t, t % 2 + 1, (t + 1) / 2, t % psi::kNX, t % 3 - 1};
    row.responseMs = 812.5;
    row.standardMs = 500;
    row.comparisonMs = 500.25;
    row.time = "2026-12-15T09:12:09.000+01:00";
    return row;
}

template <typename F>
Outcome caught(F write)
{
    try {
        write();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// What psi3-simulate --trial-data DIR does: the folder recovered from an
// earlier run that was killed, then a run (three answers, as if a stopping
// rule had ended it) written.  Returns the trial data file.
std::string simulatedRun(const std::string& dir)
{
    psi::SimulatedDataTarget target;
    target.dir = dir;
    std::vector<psi::AnsweredTrial> answers;
    for (int t = 1; t <= 3; ++t)
        answers.push_back(trialRow(t).answer);
    psi::RecoverWholeSessions(dir);
    return psi::WriteSimulatedRun(target, psi::Observer{}, 7, sessionInfo().order, answers, 1765786328, {}, 3);
}

// A session with two rows, its writer kept for the write to make.
std::shared_ptr<psi::TrialDataWriter> openSession(const std::string& dir)
{
    auto w = std::make_shared<psi::TrialDataWriter>(psi::TrialDataWriter::Create(dir, sessionInfo()));
    w->Append(trialRow(1));
    w->Append(trialRow(2));
    return w;
}

// Two finished runs, recorded once: the first is in the dataset already,
// the second is exported by the write under test.
struct BidsRuns {
    TempDir dir;
    std::string first, second;
    BidsRuns()
    {
        first = WriteRunFiles(dir.path, {"P01", "1", "2026-12-01T09:00:00.000+01:00", 1, true});
        second = WriteRunFiles(dir.path, {"P02", "1", "2026-12-02T09:00:00.000+01:00", 2, false});
    }
};

const BidsRuns& bidsRuns()
{
    static const BidsRuns runs;
    return runs;
}

// psi3-analyze's pictures draw without a screen; one drawing context for
// the whole test.
psi::Pictures& pictures()
{
    static char program[] = "faults_test";
    static psi::Pictures p(program);
    return p;
}

// A finished run analysed as psi3-analyze does it, from a results file.
const psi::RunAnalysis& analysedRun(psi::FinishedRun* run = nullptr)
{
    static const auto analysed = [] {
        psi::FinishedRun r = psi::ReadFinishedRun(PSI3_VALID_RESULTS);
        return std::make_pair(r, psi::AnalyzeRun(r, 0.95, true));
    }();
    if (run)
        *run = analysed.first;
    return analysed.second;
}

// One row per writer.  A writer added later gets its row here: its name, a
// prepare that makes the old files and returns the write, and its commit
// call ("renameat2" for a safe replace).
const WriterCase kWriters[] = {
    {"ResultsFile",
     [](const std::string& dir) -> Action {
         const std::string path = dir + "/run.txt";
         spit(path, "the old results\r\n");
         return [path] {
             std::string error;
             if (psi::WriteResultsFile(path, "the new results\r\n", &error))
                 return Outcome();
             return Outcome(error);
         };
     },
     "renameat2"},
    {"SafeFileWriter",
     [](const std::string& dir) -> Action {
         const std::string path = dir + "/table.csv";
         spit(path, "old,table\n");
         return [path] {
             psi::SafeFileWriter writer;
             std::string reason;
             if (writer.Open(path, &reason) != psi::WriteOutcome::Written || !writer.Write("new,", &reason)
                 || !writer.Write("table\n", &reason) || !writer.Commit(&reason))
                 return Outcome(reason);
             return Outcome();
         };
     },
     "renameat2"},
    {"SessionCreate",  // the CSV, the column description and the session file
     [](const std::string& dir) -> Action {
         return [dir] { return caught([&] { psi::TrialDataWriter::Create(dir, sessionInfo()); }); };
     },
     ""},
    {"SimulatedRun",  // psi3-simulate --trial-data DIR: the CSV, its session file and column description
     [](const std::string& dir) -> Action {
         return [dir] { return caught([&] { simulatedRun(dir); }); };
     },
     ""},
    {"TrialRowAppend",
     [](const std::string& dir) -> Action {
         auto writer = openSession(dir);
         return [writer] { return caught([&] { writer->Append(trialRow(3)); }); };
     },
     ""},
    {"SessionMarkComplete",
     [](const std::string& dir) -> Action {
         auto writer = openSession(dir);
         return [writer] { return caught([&] { writer->MarkComplete(); }); };
     },
     "renameat2"},
    {"BidsExport",  // a new participant: new folders, participants.tsv and the description replaced
     [](const std::string& dir) -> Action {
         psi::bids::Options options;
         options.root = dir + "/bids";
         options.authors = {"Ada Lovelace"};
         psi::bids::Export({bidsRuns().first}, options);
         options.authors = {"Ada Lovelace", "Alan Turing"};
         return [options] { return caught([&] { psi::bids::Export({bidsRuns().second}, options); }); };
     },
     ""},
    {"StudyCsv",  // psi3-simulate --runs 2 --csv FILE
     [](const std::string& dir) -> Action {
         const std::string path = dir + "/study.csv";
         spit(path, "the old study\n");
         return [path] {
             psi::StudySetup setup;
             setup.runs = 2;
             setup.threads = 1;
             setup.csvFile = path;
             return caught([&] { psi::RunStudy(setup, nullptr); });
         };
     },
     "renameat2"},
    {"AnalyzePlot",  // psi3-analyze --plot FILE
     [](const std::string& dir) -> Action {
         const std::string path = dir + "/plot.png";
         spit(path, "the old picture");
         psi::FinishedRun run;
         const psi::TFinalEstimates est = analysedRun(&run).est;  // read before the faults count
         return [path, run, est] { return pictures().writePlot(path, run, est); };
     },
     "renameat2", &psi::Pictures::Available},
    {"AnalyzeReport",  // psi3-analyze --report FILE
     [](const std::string& dir) -> Action {
         const std::string path = dir + "/report.pdf";
         spit(path, "the old report");
         psi::Pictures& p = pictures();  // the run read before the faults count
         if (!p.hasReportRuns()) {
             psi::FinishedRun run;
             const psi::RunAnalysis& a = analysedRun(&run);
             p.addReportRun(run, a);
         }
         return [path] { return pictures().writeReport(path); };
     },
     "renameat2", &psi::Pictures::Available},
};

void PrintTo(const WriterCase& writer, std::ostream* out)
{
    *out << writer.name;
}

class EveryFault : public testing::TestWithParam<WriterCase> {};

TEST_P(EveryFault, IsReportedAndLeavesTheOldFilesOrTheWholeNewOnes)
{
    const WriterCase& writer = GetParam();
    if (writer.available && !writer.available())
        GTEST_SKIP() << writer.name << " is not in this build";
    psi::test::SysFaults faults;

    // Without faults: the calls made and the new state.
    TempDir clean;
    const Action write = writer.prepare(clean.path);
    const auto old = snapshot(clean.path);
    faults.FailAt(-1);
    ASSERT_EQ(write(), std::nullopt);
    const std::vector<std::string> calls = faults.log();
    const auto whole = snapshot(clean.path);
    ASSERT_NE(whole, old);
    ASSERT_FALSE(calls.empty());
    const std::size_t commit = std::string_view(writer.commitCall).empty()
        ? calls.size()
        : std::size_t(std::find(calls.begin(), calls.end(), writer.commitCall) - calls.begin());

    for (std::size_t i = 0; i < calls.size(); ++i) {
        const int err = i % 2 ? ENOSPC : EIO;
        SCOPED_TRACE("call " + std::to_string(i) + " (" + calls[i] + ") fails with " + std::strerror(err));
        TempDir dir;
        faults.FailAt(-1);
        const Action faulty = writer.prepare(dir.path);
        const auto before = snapshot(dir.path);
        faults.FailAt(int(i), err);
        const Outcome outcome = faulty();
        EXPECT_TRUE(faults.failed());
        faults.FailAt(-1);
        const auto after = snapshot(dir.path);
        if (outcome) {
            EXPECT_EQ(temporaries(after), std::vector<std::string>());
            EXPECT_NE(outcome->find(std::strerror(err)), std::string::npos) << *outcome;
            if (i < commit)
                EXPECT_TRUE(after == before) << differences(after, before);
            else
                EXPECT_TRUE(after == before || after == whole) << differences(after, before);
        } else {
            auto kept = after;
            for (const std::string& name : temporaries(after))
                kept.erase(name);
            EXPECT_TRUE(kept == whole) << differences(after, whole);
            if (!temporaries(after).empty()) {
                // Only the clean-up failed: the next run removes what it left.
                EXPECT_EQ(faulty(), std::nullopt);
                EXPECT_EQ(temporaries(snapshot(dir.path)), std::vector<std::string>());
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, EveryFault, testing::ValuesIn(kWriters),
                         [](const testing::TestParamInfo<WriterCase>& row) { return std::string(row.param.name); });

// The table itself: a fault is injected where asked, and only there.
TEST(SysFaults, FailsTheChosenCallOfTheChosenNameOnce)
{
    TempDir dir;
    const std::string path = dir.path + "/a.txt";
    psi::test::SysFaults faults;
    faults.FailAt(1, ENOSPC, "write");
    std::string reason;
    psi::SafeFileWriter writer;
    ASSERT_EQ(writer.Open(path, &reason), psi::WriteOutcome::Written);
    EXPECT_TRUE(writer.Write("first", &reason));
    EXPECT_FALSE(writer.Write("second", &reason));
    EXPECT_EQ(reason, std::strerror(ENOSPC));
    EXPECT_TRUE(faults.failed());
    EXPECT_TRUE(writer.Write("third", &reason));
    EXPECT_EQ(std::count(faults.log().begin(), faults.log().end(), "write"), 3);
}

// A simulated run stopped (as by SIGKILL) before each of its system calls
// in turn: no trial data file is left without its session file and column
// description, nor any session the program would offer to resume; once the
// next run has recovered the folder (and said so when it changed anything)
// it holds the whole run or nothing.
TEST(WholeSession, StoppedBeforeAnyCallLeavesAllThreeFilesOrNone)
{
    psi::test::SysFaults faults;
    TempDir clean;
    faults.FailAt(-1);
    simulatedRun(clean.path);
    const std::size_t calls = faults.log().size();
    const auto whole = snapshot(clean.path);
    ASSERT_EQ(whole.size(), 3u);
    int finished = 0, removed = 0;
    for (std::size_t i = 0; i < calls; ++i) {
        SCOPED_TRACE("stopped before call " + std::to_string(i) + " (" + faults.log()[i] + ")");
        TempDir dir;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            faults.StopAt(int(i));
            try {
                simulatedRun(dir.path);
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == psi::test::SysFaults::kStopped) << status;
        faults.FailAt(-1);
        const auto left = snapshot(dir.path);
        for (const auto& [name, bytes] : left) {
            if (name.ends_with(".csv") && name.find('/') == std::string::npos) {
                const std::string stem = name.substr(0, name.size() - 4);
                EXPECT_TRUE(left.count(stem + ".session") && left.count(stem + ".json")) << differences(left, whole);
            }
        }
        EXPECT_TRUE(psi::FindUnfinishedSessions(dir.path).empty());
        const std::vector<std::string> notes = psi::RecoverWholeSessions(dir.path);
        const auto after = snapshot(dir.path);
        EXPECT_TRUE(after.empty() || after == whole) << differences(after, whole);
        EXPECT_EQ(notes.empty(), after == left) << (notes.empty() ? "" : notes.front());
        finished += after == whole && left != whole;
        removed += after.empty() && !left.empty();
    }
    // Both ways out were taken: stopped among the renames, and before them.
    EXPECT_GT(finished, 0);
    EXPECT_GT(removed, 0);
}

// The participants whose folder the dataset `root` has and those its
// participants.tsv lists, each sorted.
std::pair<std::vector<std::string>, std::vector<std::string>> participantsOf(const std::string& root)
{
    std::vector<std::string> folders, rows;
    for (const auto& e : fs::directory_iterator(root))
        if (e.path().filename().string().starts_with("sub-"))
            folders.push_back(e.path().filename().string());
    std::istringstream table(slurp(root + "/participants.tsv"));
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line))
        rows.push_back(line.substr(0, line.find('\t')));
    std::sort(folders.begin(), folders.end());
    std::sort(rows.begin(), rows.end());
    return {folders, rows};
}

// A BIDS export of a new participant stopped (as by SIGKILL) before each of
// its renames in turn, the steps of its write-out: every participant's
// folder in the dataset has its row in participants.tsv, and the same
// export run again ends with the whole new dataset, having said that it
// removed what the stopped one left.
TEST(BidsExportStopped, BeforeAnyRenameEveryFolderHasItsRowAndTheNextExportEndsWhole)
{
    psi::test::SysFaults faults;
    const auto exportInto = [](const std::string& root, const std::string& run, std::vector<std::string>* notes) {
        psi::bids::Options options;
        options.root = root;
        options.authors = {"Ada Lovelace"};
        if (notes)
            options.notice = [notes](const std::string& note) { notes->push_back(note); };
        psi::bids::Export({run}, options);
    };
    TempDir clean;
    exportInto(clean.path + "/bids", bidsRuns().first, nullptr);
    faults.FailAt(-1);
    exportInto(clean.path + "/bids", bidsRuns().second, nullptr);
    const auto renames = std::count(faults.log().begin(), faults.log().end(), "renameat2");
    ASSERT_GE(renames, 2);
    const auto whole = snapshot(clean.path);
    int renamesStopped = 0;
    for (int i = 0; i < renames; ++i) {
        SCOPED_TRACE("stopped before rename " + std::to_string(i));
        TempDir dir;
        const std::string root = dir.path + "/bids";
        faults.FailAt(-1);
        exportInto(root, bidsRuns().first, nullptr);
        const auto old = snapshot(dir.path);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            faults.StopAt(i, "renameat2");
            try {
                exportInto(root, bidsRuns().second, nullptr);
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == psi::test::SysFaults::kStopped) << status;
        faults.FailAt(-1);
        const auto [folders, rows] = participantsOf(root);
        for (const std::string& folder : folders)
            EXPECT_TRUE(std::binary_search(rows.begin(), rows.end(), folder)) << folder << " has no row";
        auto left = snapshot(dir.path);
        const bool staged = !temporaries(left).empty();
        for (const std::string& name : temporaries(left))
            left.erase(name);
        renamesStopped += left != old && left != whole;

        std::vector<std::string> notes;
        exportInto(root, bidsRuns().second, &notes);
        EXPECT_TRUE(snapshot(dir.path) == whole) << differences(snapshot(dir.path), whole);
        EXPECT_EQ(!notes.empty(), staged);
    }
    // Some stops fell between two renames of the write-out.
    EXPECT_GT(renamesStopped, 0);
}

// A target swapped for a link after the save opened (the tools checked it
// before): the rename is refused at that moment, under either rule, and the
// link, the file it names and the folder are as they were.  A link found
// at Open is followed or refused by the rule.
TEST(SafeReplace, LinkAtTheTargetIsNeverWrittenThroughNorReplaced)
{
    for (const psi::Links links : {psi::Links::Follow, psi::Links::Refuse}) {
        SCOPED_TRACE(links == psi::Links::Follow ? "Follow" : "Refuse");
        TempDir dir, elsewhere;
        const std::string target = dir.path + "/rep.pdf", decoy = elsewhere.path + "/thesis.txt";
        spit(target, "the old report");
        spit(decoy, "the thesis");
        psi::SafeFileWriter writer;
        std::string reason;
        ASSERT_EQ(writer.Open(target, &reason, links), psi::WriteOutcome::Written) << reason;
        ASSERT_TRUE(writer.Write("%PDF", &reason));
        ASSERT_EQ(::unlink(target.c_str()), 0);
        ASSERT_EQ(::symlink(decoy.c_str(), target.c_str()), 0);
        EXPECT_FALSE(writer.Commit(&reason));
        EXPECT_TRUE(writer.linkRefused());
        EXPECT_EQ(reason, psi::io::kLinkRefusal);
        EXPECT_TRUE(fs::is_symlink(target));
        EXPECT_EQ(slurp(decoy), "the thesis");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

        // Found at Open: Refuse writes nothing; Follow replaces the file named.
        std::string outcome;
        EXPECT_EQ(psi::WriteFileSafely(target, "new", &outcome, links),
                  links == psi::Links::Refuse ? psi::WriteOutcome::Link : psi::WriteOutcome::Written);
        EXPECT_EQ(slurp(decoy), links == psi::Links::Refuse ? "the thesis" : "new");
        EXPECT_TRUE(fs::is_symlink(target));
    }
}

} // namespace
