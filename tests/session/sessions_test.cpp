// The data folder's sessions as the main window deals with them: the
// unfinished ones found and described, resumed, kept and discarded, each
// held against other programs only as long as this one deals with it; and a
// new session, its series order shuffled from its seed.
#include "session/sessions.h"
#include "formats/datafile.h"
#include "model/fpcheck.h"
#include "tests/support/testfiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace {

// A session in `dir` with these labels and `k` answers, left unfinished;
// returns its trial data file.  Its lock goes on return.
std::string unfinished(const std::string& dir, psi::ExperimentSetup setup, int k)
{
    psi::ExperimentSession s(dir, std::move(setup));
    s.SetSeedSource([] { return 5u; });
    EXPECT_FALSE(s.Start({}));
    for (int t = 1; t <= k; ++t) {
        s.Answer(t % 3 - 1, {});
        s.ChooseNext();
    }
    return s.DataPath();
}

const psi::UnfinishedSession* withData(const psi::UnfinishedSessions& found, const std::string& dataPath)
{
    for (std::size_t i = 0; i < found.size(); ++i)
        if (found[i].dataPath == dataPath)
            return &found[i];
    return nullptr;
}

std::size_t indexOf(const psi::UnfinishedSessions& found, const std::string& dataPath)
{
    for (std::size_t i = 0; i < found.size(); ++i)
        if (found[i].dataPath == dataPath)
            return i;
    throw std::logic_error("not found: " + dataPath);
}

} // namespace

TEST(Sessions, UnfinishedSessionsAreDescribedInPlainValues)
{
    TempDir dir;
    const std::string labelled = unfinished(dir.path, {"P01", "2", 0, 0, {}}, 3);
    const std::string bare = unfinished(dir.path, {}, 1);
    const psi::DataFolder folder(dir.path);
    const psi::UnfinishedSessions found = folder.FindUnfinished();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.HeldElsewhere(), 0);

    const psi::UnfinishedSession* a = withData(found, labelled);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->readable);
    EXPECT_EQ(a->participant, "P01");
    EXPECT_EQ(a->sessionLabel, "2");
    EXPECT_EQ(a->answered, 3);
    EXPECT_EQ(a->sessionPath, labelled.substr(0, labelled.size() - 4) + ".session");
    const psi::StoredSessionInfo info = psi::ParseSessionFile(slurp(a->sessionPath), a->sessionPath);
    EXPECT_EQ(a->started, info.started);

    const psi::UnfinishedSession* b = withData(found, bare);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->participant, "");
    EXPECT_EQ(b->sessionLabel, "");
    EXPECT_EQ(b->answered, 1);
}

// A session started and left before its first answer holds nothing to keep:
// left through the window, its files go at once; left by a crash, at the
// next start, without a question.  One answer is worth keeping.
TEST(Sessions, ASessionWithoutAnAnswerIsRemovedNotOffered)
{
    TempDir dir;
    {
        psi::ExperimentSession s(dir.path);
        ASSERT_FALSE(s.Start({}));
        ASSERT_FALSE(s.DataPath().empty());
        EXPECT_TRUE(s.Leave());
        EXPECT_TRUE(s.Closed());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));

    const std::string crashed = unfinished(dir.path, {}, 0);  // its lock went with it
    EXPECT_TRUE(std::filesystem::exists(crashed));
    const std::string kept = unfinished(dir.path, {"P01", "", 0, 0, {}}, 1);
    const psi::UnfinishedSessions found = psi::DataFolder(dir.path).FindUnfinished();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].dataPath, kept);
    EXPECT_FALSE(std::filesystem::exists(crashed));
    EXPECT_FALSE(std::filesystem::exists(crashed.substr(0, crashed.size() - 4) + ".session"));

    psi::ExperimentSession answered(dir.path);
    ASSERT_FALSE(answered.Start({}));
    answered.Answer(0, {});
    EXPECT_FALSE(answered.Leave());
    EXPECT_TRUE(std::filesystem::exists(answered.DataPath()));
}

TEST(Sessions, AnUnreadableSessionCanBeDiscardedButNotResumed)
{
    TempDir dir;
    const std::string sessionPath = dir.path + "/psi3-20260101-000000.session";
    const std::string dataPath = psi::DataPathOf(sessionPath);
    spit(sessionPath, "hello\n");
    spit(dataPath, std::string(psi::kTrialDataHeader) + "\n");
    psi::UnfinishedSessions found = psi::DataFolder(dir.path).FindUnfinished();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0].readable);
    EXPECT_NE(found[0].problem.find(sessionPath + ":"), std::string::npos) << found[0].problem;
    EXPECT_EQ(found[0].sessionPath, sessionPath);
    EXPECT_EQ(found[0].dataPath, dataPath);
    EXPECT_THROW(found.Resume(0), std::logic_error);
    EXPECT_TRUE(exists(sessionPath));

    found.Discard(0);
    EXPECT_FALSE(exists(sessionPath));
    EXPECT_FALSE(exists(dataPath));
    EXPECT_THROW(found.Discard(0), std::logic_error);  // once only
}

// A session is held while this program deals with it: keeping it lets it
// go at once, discarding deletes it, resuming passes the hold to the
// resumed session.
TEST(Sessions, KeepDiscardAndResumeSettleOneSessionEach)
{
    TempDir dir;
    const std::string kept = unfinished(dir.path, {"K", "", 0, 0, {}}, 2);
    const std::string dropped = unfinished(dir.path, {"D", "", 0, 0, {}}, 1);
    const std::string resumed = unfinished(dir.path, {"R", "", 0, 0, {}}, 4);
    const psi::DataFolder folder(dir.path);
    psi::UnfinishedSessions found = folder.FindUnfinished();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(folder.FindUnfinished().HeldElsewhere(), 3);

    found.Keep(indexOf(found, kept));
    {
        const psi::UnfinishedSessions again = folder.FindUnfinished();
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0].dataPath, kept);
        EXPECT_EQ(again[0].answered, 2);
        EXPECT_EQ(again.HeldElsewhere(), 2);
    }
    EXPECT_THROW(found.Resume(indexOf(found, kept)), std::logic_error);

    const std::string droppedSession = found[indexOf(found, dropped)].sessionPath;
    found.Discard(indexOf(found, dropped));
    EXPECT_FALSE(exists(dropped));
    EXPECT_FALSE(exists(droppedSession));

    int replayed = 0;
    std::unique_ptr<psi::ExperimentSession> s = found.Resume(indexOf(found, resumed), [&](int n) { replayed = n; });
    EXPECT_EQ(replayed, 4);
    EXPECT_EQ(s->Answered(), 4);
    EXPECT_EQ(s->TrialNo(), 5);
    EXPECT_EQ(s->Participant(), "R");
    EXPECT_EQ(s->DataPath(), resumed);
    {
        // The list goes; the resumed session still holds its files.
        const psi::UnfinishedSessions gone = std::move(found);
    }
    const psi::UnfinishedSessions later = folder.FindUnfinished();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].dataPath, kept);
    EXPECT_EQ(later.HeldElsewhere(), 1);

    s->Answer(1, {});
    EXPECT_EQ(psi::ParseTrialData(slurp(resumed), resumed).rows.size(), 5u);
}

TEST(Sessions, ANewSessionSavesPerTrialOnlyWhenAsked)
{
    TempDir dir;
    const psi::DataFolder folder(dir.path + "/data");
    EXPECT_FALSE(folder.Problem());  // made when missing
    auto saving = folder.New({"P01", "", 0, 0, {}}, true);
    auto notSaving = folder.New({}, false);
    EXPECT_FALSE(saving->Start({}));
    EXPECT_FALSE(notSaving->Start({}));
    EXPECT_EQ(std::filesystem::path(saving->DataPath()).parent_path(), dir.path + "/data");
    EXPECT_EQ(saving->Participant(), "P01");
    EXPECT_EQ(notSaving->DataPath(), "");

    spit(dir.path + "/a-file", "x");
    EXPECT_TRUE(psi::DataFolder(dir.path + "/a-file").Problem());
    EXPECT_FALSE(psi::DataFolder().Problem());
    EXPECT_TRUE(psi::DataFolder().FindUnfinished().empty());
}

TEST(Sessions, TheSeriesOrderIsShuffledFromTheSeedOnce)
{
    int seeds = 0;
    psi::ExperimentSession s(std::string{});
    s.SetSeedSource([&] { return ++seeds, 2024u; });
    EXPECT_FALSE(s.Start({}));
    psi::Rng rng(2024);
    EXPECT_TRUE(s.Order() == psi::ShuffledSeriesOrder(rng));
    EXPECT_FALSE(s.Start({}));
    EXPECT_EQ(seeds, 1);
}

TEST(Sessions, AFailedStimulusChoiceKeepsTheAnswerAndIsRetried)
{
    psi::ExperimentSession s(std::string{});
    int failures = 1;
    s.SetStimulusChooser([&](psi::TPsi& psi) {
        if (failures-- > 0)
            throw psi::FloatingPointError("SelectNextX: invalid operation");
        psi.SelectNextX();
    });
    s.SetSeedSource([] { return 7u; });
    s.Start({});
    s.Answer(1, {});
    EXPECT_THROW(s.ChooseNext(), psi::FloatingPointError);
    EXPECT_EQ(s.state(), psi::ExperimentRun::State::ChoicePending);
    EXPECT_EQ(s.Answered(), 1);
    s.ChooseNext();
    EXPECT_EQ(s.TrialNo(), 2);

    psi::ExperimentSession plain(std::string{});
    plain.SetSeedSource([] { return 7u; });
    plain.Start({});
    plain.Answer(1, {});
    plain.ChooseNext();
    EXPECT_EQ(s.CurrentIx(), plain.CurrentIx());
    EXPECT_EQ(s.CurrentSeries(), plain.CurrentSeries());
}

namespace {

// A procedure the engine runs, other than the default.
// Other pauses, plots, keys and seed, and another grid, comparisons and
// number of trials.
psi::Procedure otherPauses()
{
    psi::Procedure p;
    p.name = "short pauses";
    p.trialsPerSeries = p.minTrials = 10;
    p.comparisons = {180, 220, 4};
    p.mean = {180, 220, 1};
    p.sigma = {1, 10, 1};
    p.criterion = {1, 8, 1};
    p.timingMs = {11, 22, 33, 44, 55};
    p.observerSeesPosterior = false;
    p.answerKeys = std::array<std::string, 3>{"Left", "Down", "Right"};
    p.seed = 7;
    return p;
}

} // namespace

// The procedure goes with the session: its canonical text in the column
// description, its hash in the session file.  A resumed session runs the
// stored one (whatever the lab's file says by then), and refuses a stored
// procedure that is not the one its hash names.
TEST(Sessions, AResumedSessionRunsItsStoredProcedure)
{
    const TempDir dir;
    psi::ExperimentSetup setup;
    setup.procedure = otherPauses();
    const std::string data = unfinished(dir.path, setup, 3);
    const std::string stem = data.substr(0, data.size() - 4);
    EXPECT_NE(slurp(stem + ".session").find("\nprocedure=short pauses\nprocedure_sha256="
                                            + psi::ProcedureSha256(otherPauses()) + "\n"),
              std::string::npos);
    // Its seed, not the seed source's, shuffled the series order.
    psi::Rng rng(7);
    EXPECT_EQ(psi::ParseSessionFile(slurp(stem + ".session"), "s").order, psi::ShuffledSeriesOrder(rng, 10));
    {
        psi::UnfinishedSessions found = psi::DataFolder(dir.path).FindUnfinished();
        ASSERT_EQ(found.size(), 1u);
        ASSERT_TRUE(found[0].readable) << found[0].problem;
        const auto resumed = found.Resume(0);
        EXPECT_EQ(resumed->procedure(), otherPauses());
        EXPECT_TRUE(resumed->Psi1().design() == psi::DesignOf(otherPauses()));
        EXPECT_EQ(resumed->Trials(), 20);
        EXPECT_EQ(resumed->Answered(), 3);
    }
    // A column description whose procedure was changed afterwards.
    std::string json = slurp(stem + ".json");
    json.replace(json.find("\"gap\": 33"), 9, "\"gap\": 34");
    spit(stem + ".json", json);
    psi::UnfinishedSessions found = psi::DataFolder(dir.path).FindUnfinished();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0].readable);
    EXPECT_NE(found[0].problem.find("SHA-256 differs"), std::string::npos) << found[0].problem;
}

// Files of earlier versions name no procedure: they ran the default.  A
// procedure the engine cannot run is refused before anything starts.
TEST(Sessions, OldFilesRanTheDefaultAndOnlyRunnableProceduresStart)
{
    const TempDir dir;
    const std::string data = unfinished(dir.path, {}, 2);
    const std::string stem = data.substr(0, data.size() - 4);
    std::string session = slurp(stem + ".session");
    for (const char* key : {"procedure=", "procedure_sha256="})
        session.erase(session.find(key), session.find('\n', session.find(key)) - session.find(key) + 1);
    spit(stem + ".session", session);
    std::filesystem::remove(stem + ".json");
    psi::UnfinishedSessions found = psi::DataFolder(dir.path).FindUnfinished();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.Resume(0)->procedure(), psi::Procedure{});

    psi::Procedure finer;
    finer.mean.step = 0.5;
    EXPECT_EQ(psi::ProcedureNotRunnable(finer), std::nullopt);
    psi::Procedure threeSeries;
    threeSeries.seriesCount = 3;
    EXPECT_NE(psi::ProcedureNotRunnable(threeSeries), std::nullopt);
    psi::ExperimentSetup setup;
    setup.procedure = threeSeries;
    EXPECT_THROW(psi::ExperimentSession(dir.path, setup), std::invalid_argument);
    EXPECT_EQ(psi::ProcedureNotRunnable(otherPauses()), std::nullopt);
}
