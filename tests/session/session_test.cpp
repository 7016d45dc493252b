// The session object without windows: a new session on disk, resumed after
// its owner went away, refused when its answers do not replay, and running
// on without a data file when none can be made.
#include "session/session.h"
#include "tests/support/testfiles.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

psi::SeriesOrderArray order()
{
    psi::Rng rng(5);
    return psi::ShuffledSeriesOrder(rng);
}

int answerOf(int trial)
{
    return trial % 3 - 1;
}

// A session in `dir` with `k` answers; gone (lock released) on return.
void answered(const std::string& dir, int k)
{
    psi::ExperimentSession s(dir);
    ASSERT_FALSE(s.Start(order(), {1280, 800, 96}));
    for (int t = 1; t <= k; ++t) {
        std::string error;
        s.Answer(answerOf(t), {812.5, 2000.25, 2000.5}, &error);
        ASSERT_EQ(error, "");
        s.ChooseNext();
    }
}

} // namespace

TEST(Session, AnswersGoToTheirEngineAndToTheDisk)
{
    TempDir dir;
    psi::ExperimentSession s(dir.path);
    EXPECT_FALSE(s.Started());
    EXPECT_EQ(s.TrialNo(), 0);
    ASSERT_FALSE(s.Start(order(), {1280, 800, 96}));
    EXPECT_FALSE(s.Start(order(), {}));  // once only
    const int series = s.CurrentSeries();
    const int ix = s.CurrentIx();
    const psi::AnsweredTrial a = s.Answer(1, {812.5, 2000.25, 2000.5});
    EXPECT_EQ(a, (psi::AnsweredTrial{1, series, 1, ix, 1}));
    EXPECT_EQ((series == 1 ? s.Psi1() : s.Psi2()).NTrial(), 1);
    const psi::TrialData data = psi::ParseTrialData(slurp(s.DataPath()), s.DataPath());
    ASSERT_EQ(data.rows.size(), 1u);
    EXPECT_EQ(data.rows[0].answer, a);
    EXPECT_EQ(data.rows[0].responseMs, 812.5);
    EXPECT_EQ(data.rows[0].comparisonMs, 2000.5);

    s.ChooseNext();
    EXPECT_EQ(s.TrialNo(), 2);
    const std::string path = s.DataPath();
    s.MarkComplete();
    EXPECT_TRUE(s.Closed());
    const std::string sessionPath = path.substr(0, path.size() - 4) + ".session";
    EXPECT_TRUE(psi::ParseSessionFile(slurp(sessionPath), sessionPath).complete);
}

TEST(Session, ResumedSessionIsTheUninterruptedOne)
{
    TempDir dir;
    answered(dir.path, 6);
    psi::ExperimentSession whole(std::string{});
    whole.Start(order(), {});
    for (int t = 1; t <= 6; ++t) {
        whole.Answer(answerOf(t), {});
        whole.ChooseNext();
    }

    auto found = psi::FindUnfinishedSessions(dir.path);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_TRUE(found[0].session) << found[0].error;
    int replayed = 0;
    auto s = psi::ExperimentSession::Resume(*found[0].session, [&](int n) { replayed = n; });
    found.clear();
    EXPECT_EQ(replayed, 6);
    EXPECT_EQ(s->TrialNo(), 7);
    EXPECT_EQ(s->CurrentIx(), whole.CurrentIx());
    EXPECT_EQ(std::memcmp(s->Psi1().Posterior().data(), whole.Psi1().Posterior().data(), sizeof(psi::Real) * psi::kGrid), 0);
    EXPECT_EQ(std::memcmp(s->Psi2().Posterior().data(), whole.Psi2().Posterior().data(), sizeof(psi::Real) * psi::kGrid), 0);
    // Held by the resumed session: no other program gets it.
    int inUse = 0;
    EXPECT_TRUE(psi::FindUnfinishedSessions(dir.path, &inUse).empty());
    EXPECT_EQ(inUse, 1);
    s->Answer(answerOf(7), {});
    const psi::TrialData data = psi::ParseTrialData(slurp(s->DataPath()), s->DataPath());
    EXPECT_EQ(data.rows.size(), 7u);
}

TEST(Session, AnswersThatDoNotReplayAreRefusedAndTheFilesLeftAlone)
{
    TempDir dir;
    answered(dir.path, 4);
    auto found = psi::FindUnfinishedSessions(dir.path);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_TRUE(found[0].session);
    psi::StoredSession changed = *found[0].session;
    psi::AnsweredTrial& third = changed.data.rows[2].answer;
    third.ix = (third.ix + 5) % psi::kNX;
    const std::string before = slurp(changed.dataPath);
    try {
        psi::ExperimentSession::Resume(changed);
        ADD_FAILURE() << "resumed";
    } catch (const psi::ReplayMismatch& e) {
        EXPECT_EQ(e.trial(), 3);
    }
    EXPECT_EQ(slurp(changed.dataPath), before);
}

TEST(Session, RunsOnWithoutADataFileWhenNoneCanBeMade)
{
    TempDir dir;
    const std::string file = dir.path + "/a-file";
    spit(file, "x");
    psi::ExperimentSession s(file + "/data");
    const auto error = s.Start(order(), {});
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(file), std::string::npos) << *error;
    EXPECT_EQ(s.DataPath(), "");
    std::string writeError;
    s.Answer(0, {}, &writeError);
    EXPECT_EQ(writeError, "");
    EXPECT_EQ(s.Answered(), 1);
}
