// The experiment run: trial cycle, replay of recorded answers, failed choices.
#include "session/experimentrun.h"
#include "formats/procedure.h"
#include "engine/tpsistate.h"
#include "engine/final.h"
#include "model/fpcheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

// The engines of one run, owned here and only lent to psi::ExperimentRun, which works on them
// directly: the tests read the posteriors and trials here after the run has moved them on. Declare
// it before the run, so that it is destroyed after it, and use a new one for each run, since an
// engine keeps the answers it was given.
struct Engines {
    std::unique_ptr<psi::TPsi> psi1 = std::make_unique<psi::TPsi>();
    std::unique_ptr<psi::TPsi> psi2 = std::make_unique<psi::TPsi>();
};

// The same seed gives the same order, so a test that replays fullRun()'s answers must build its
// run with orderFor(11) as well.
psi::SeriesOrderArray orderFor(std::uint64_t seed)
{
    psi::Rng rng(seed);
    return psi::ShuffledSeriesOrder(rng);
}

// Answers fixed by trial number, whatever the stimulus.
int answerOf(int trial)
{
    // Turns through all three answers: trial 1 gives 10 % 3 - 1 = 0, trial 2 gives 17 % 3 - 1 = 1,
    // trial 3 gives 24 % 3 - 1 = -1.
    return (trial * 7 + 3) % 3 - 1;
}

// Stricter than ==, which takes 0.0 and -0.0 as equal. The sizes are compared first, so memcmp
// never reads past the shorter vector.
bool sameBits(const std::vector<psi::Real>& a, const std::vector<psi::Real>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(psi::Real) * a.size()) == 0;
}

class RunTest : public ::testing::Test {
protected:
    // GoogleTest calls this once, before the suite's first test, and so ahead of every engine
    // built here, those of fullRun() included.
    static void SetUpTestSuite() { psi::EnsurePFPsi(); }

    // A whole uninterrupted run with answerOf, shared by the tests.
    static const std::vector<psi::AnsweredTrial>& fullRun()
    {
        // The lambda runs at the first call only, whichever test makes it. Its engines are gone
        // when it returns and just the answers stay, so a test that needs the final posteriors has
        // to replay them. A test that alters answers works on a copy.
        static const std::vector<psi::AnsweredTrial> answers = [] {
            Engines e;
            psi::ExperimentRun run(*e.psi1, *e.psi2, orderFor(11));
            run.Start();
            std::vector<psi::AnsweredTrial> out;
            while (!run.Finished())
                out.push_back(run.Answer(answerOf(run.TrialNo())));
            return out;
        }();
        return answers;
    }
};

} // namespace

TEST_F(RunTest, TrialCycleFollowsTheOrderAndCountsRecordsPerSeries)
{
    const auto& answers = fullRun();
    const psi::SeriesOrderArray order = orderFor(11);
    ASSERT_EQ(answers.size(), 80u);
    // Indexed by series number, 1 or 2; slot 0 is unused.
    int records[3] = {0, 0, 0};
    for (std::size_t t = 0; t < answers.size(); ++t) {
        const psi::AnsweredTrial& a = answers[t];
        EXPECT_EQ(a.trial, static_cast<int>(t) + 1);
        // The order counts trials from 1 and the vector from 0, hence order[t + 1] beside
        // answers[t].
        EXPECT_EQ(a.series, order[t + 1]);
        EXPECT_EQ(a.record, ++records[a.series]);
        EXPECT_EQ(a.ir, answerOf(a.trial));
    }
}

TEST_F(RunTest, StepsOutOfTurnAreRefusedAndChangeNothing)
{
    Engines e;
    psi::ExperimentRun run(*e.psi1, *e.psi2, orderFor(3));
    // Before Start() there is neither a stimulus to answer nor an answer to choose from.
    EXPECT_THROW(run.Record(0), std::logic_error);
    EXPECT_THROW(run.ChooseNext(), std::logic_error);
    run.Start();
    EXPECT_THROW(run.Start(), std::logic_error);
    EXPECT_THROW(run.ChooseNext(), std::logic_error);
    // Answers are -1, 0 or 1. This call comes when an answer is due, so it is the value that is
    // refused and not the turn.
    EXPECT_THROW(run.Record(2), std::out_of_range);
    // None of the refused calls may have counted an answer, reached the engine or moved the state;
    // the Record(1) below then works as the first one.
    EXPECT_EQ(run.Answered(), 0);
    EXPECT_EQ(run.Current().NTrial(), 0);
    EXPECT_EQ(run.state(), psi::ExperimentRun::State::AwaitingAnswer);
    run.Record(1);
    EXPECT_THROW(run.Record(1), std::logic_error);
    EXPECT_EQ(run.state(), psi::ExperimentRun::State::ChoicePending);

    // One entry for each trial plus the unused slot 0, but every trial given to series 1: the
    // length is right and only the balance is wrong.
    psi::SeriesOrderArray unbalanced(psi::kTrials + 1, 1);
    Engines f;
    EXPECT_THROW(psi::ExperimentRun(*f.psi1, *f.psi2, unbalanced), std::invalid_argument);
}

// A crash after k answers: fresh engines replay the k recorded answers and
// the run goes on; the engines end bit for bit as in the uninterrupted run.
TEST_F(RunTest, ReplayThenContinueEqualsTheUninterruptedRun)
{
    const auto& answers = fullRun();
    Engines whole;
    {
        // fullRun() kept no engines, so the reference posteriors come from replaying all of its
        // answers.
        psi::ExperimentRun run(*whole.psi1, *whole.psi2, orderFor(11));
        run.Start();
        psi::Replay(run, answers);
        EXPECT_TRUE(run.Finished());
    }
    // After the first answer, just past the middle, and with one trial left to go.
    for (int k : {1, 41, 79}) {
        Engines e;
        psi::ExperimentRun run(*e.psi1, *e.psi2, orderFor(11));
        run.Start();
        int progressCalls = 0;
        psi::Replay(run, std::span(answers).first(std::size_t(k)), [&](int) { ++progressCalls; });
        EXPECT_EQ(progressCalls, k);
        EXPECT_EQ(run.Answered(), k);
        // Replay ends with the next stimulus already chosen, so the run waits for trial k + 1 as
        // if it had never stopped.
        EXPECT_EQ(run.TrialNo(), k + 1);
        while (!run.Finished())
            EXPECT_EQ(run.Answer(answerOf(run.TrialNo())), answers[std::size_t(run.TrialNo() - 1)]) << k;
        EXPECT_TRUE(sameBits(e.psi1->Posterior(), whole.psi1->Posterior())) << k;
        EXPECT_TRUE(sameBits(e.psi2->Posterior(), whole.psi2->Posterior())) << k;
        EXPECT_TRUE(std::equal(e.psi1->Trials().begin(), e.psi1->Trials().end(), whole.psi1->Trials().begin()));
        EXPECT_TRUE(std::equal(e.psi2->Trials().begin(), e.psi2->Trials().end(), whole.psi2->Trials().begin()));
    }
}

TEST_F(RunTest, ReplayRefusesAnswersThatDoNotMatchAndNamesTheTrial)
{
    const auto& answers = fullRun();
    struct Case { const char* name; int trial; void (*spoil)(psi::AnsweredTrial&); };
    // Each case changes one field of one row. The wrap by kNX keeps the stimulus a valid index,
    // and 3 - series swaps 1 and 2, so the values stay plausible and only disagree with the run.
    // In the gap case row 4 claims to be trial 5, and the error must name 4, the trial that was
    // due.
    const Case cases[] = {
        {"other stimulus", 5, [](psi::AnsweredTrial& a) { a.ix = (a.ix + 1) % psi::kNX; }},
        {"other series", 3, [](psi::AnsweredTrial& a) { a.series = 3 - a.series; }},
        {"other record", 2, [](psi::AnsweredTrial& a) { a.record += 1; }},
        {"gap in trials", 4, [](psi::AnsweredTrial& a) { a.trial += 1; }},
    };
    for (const Case& c : cases) {
        // A copy, as the vector of fullRun() is shared by the other tests. Six rows leave at least
        // one good answer after the spoilt one.
        std::vector<psi::AnsweredTrial> spoilt(answers.begin(), answers.begin() + 6);
        c.spoil(spoilt[std::size_t(c.trial - 1)]);
        Engines e;
        psi::ExperimentRun run(*e.psi1, *e.psi2, orderFor(11));
        run.Start();
        try {
            psi::Replay(run, spoilt);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const psi::ReplayMismatch& m) {
            EXPECT_EQ(m.trial(), c.trial) << c.name;
            EXPECT_NE(std::string(m.what()).find("trial " + std::to_string(c.trial)), std::string::npos);
        }
    }
    // More answers than trials.
    std::vector<psi::AnsweredTrial> tooMany(answers);
    // An 81st answer, when the run is finished after 80.
    tooMany.push_back(answers.back());
    Engines e;
    psi::ExperimentRun run(*e.psi1, *e.psi2, orderFor(11));
    run.Start();
    EXPECT_THROW(psi::Replay(run, tooMany), psi::ReplayMismatch);
}

// A choice that fails (here an infinity planted in the posterior) leaves the
// answer recorded once and the choice pending; once the cause is gone the
// choice can be made again and the run is as if nothing had happened.
TEST_F(RunTest, FailedChoiceKeepsTheAnswerAndCanBeRetried)
{
    const auto& answers = fullRun();
    Engines e;
    psi::ExperimentRun run(*e.psi1, *e.psi2, orderFor(11));
    run.Start();
    // Record() without the choice that Answer() would go on to make, so that the posterior can be
    // spoilt between the two steps.
    run.Record(answerOf(1));
    psi::TPsi& cur = run.Current();
    // A reference into the engine's own grid: writing to it changes what ChooseNext() works from,
    // and writing the saved value back undoes that exactly.
    psi::Real& planted = psi::TPsiState::Posterior(cur)[std::size_t(psi::gridIndex(3, 4, 5))];
    const psi::Real saved = planted;
    planted = std::numeric_limits<psi::Real>::infinity();
    EXPECT_THROW(run.ChooseNext(), psi::FloatingPointError);
    EXPECT_EQ(run.state(), psi::ExperimentRun::State::ChoicePending);
    EXPECT_EQ(run.Answered(), 1);
    EXPECT_EQ(run.TrialNo(), 1);
    // Still 1: the failed choice neither dropped the answer nor added it again.
    EXPECT_EQ(cur.NTrial(), 1);
    planted = saved;
    run.ChooseNext();
    EXPECT_EQ(run.TrialNo(), 2);
    // answers[1] is trial 2 of the uninterrupted run, so the retried choice must arrive at the
    // same stimulus.
    EXPECT_EQ(run.Current().X(), answers[1].ix);
}

TEST_F(RunTest, AStoppingRuleEndsTheRunAtTheFirstTrialItHolds)
{
    // The default procedure: the default design and no rule.
    const psi::SimulationPlan plain = psi::PlanOf(psi::DefaultProcedure());
    EXPECT_TRUE(plain.design == psi::DefaultDesign());
    EXPECT_FALSE(plain.stop);

    psi::SimulationPlan plan;
    // As the checks below read it: at least 20 answers in each series, then an end once the 0.95
    // interval of Mean is no wider than 4.
    plan.stop = psi::StoppingRule{20, psi::StoppingRule::Parameter::Mean, 0.95L, 4.0L};
    std::vector<psi::AnsweredTrial> answers;
    const psi::Observer obs{200.0L, 4.0L, 3.0L};
    const psi::SimulationResult r = psi::RunSimulation(
        obs, 3, [&](int t, int s, int n, int ix, int ir) { answers.push_back({t, s, n, ix, ir}); }, true, plan);
    // Both are ASSERTs because the rest needs a run cut short by the rule; ending before trial 80
    // also keeps order[answered + 1] below within the array.
    ASSERT_EQ(r.ended, psi::EndReason::IntervalReached);
    ASSERT_LT(r.answered, 80);
    EXPECT_EQ(int(answers.size()), r.answered);
    EXPECT_GE(r.psi1->NTrial(), 20);
    EXPECT_GE(r.psi2->NTrial(), 20);
    EXPECT_LE(r.intervalWidth, 4.0L);
    EXPECT_EQ(r.intervalWidth, psi::StoppingIntervalWidth(*plan.stop, *r.psi1, *r.psi2));
    // rfind with position 0 can only match at the start, so this tests the beginning of the text
    // and leaves the width's formatting open.
    EXPECT_EQ(psi::EndText(plan.stop, r.ended, r.answered, 80, r.intervalWidth).rfind("after " + std::to_string(r.answered) + " of 80 trials: the 0.95 interval of Mean is ", 0), 0u);

    // The same answers replayed under the rule end the run at the same
    // trial; one answer more is refused.  Without the rule they do not.
    {
        Engines e;
        psi::ExperimentRun run(*e.psi1, *e.psi2, r.order, plan.stop);
        run.Start();
        psi::Replay(run, answers);
        EXPECT_TRUE(run.Finished());
        EXPECT_EQ(run.Ended(), psi::EndReason::IntervalReached);
    }
    {
        Engines e;
        psi::ExperimentRun run(*e.psi1, *e.psi2, r.order, plan.stop);
        run.Start();
        std::vector<psi::AnsweredTrial> more = answers;
        // Trial and series are those the order has next, so the answer is not out of place in the
        // order; it comes after the rule has ended the run.
        more.push_back({r.answered + 1, r.order[std::size_t(r.answered + 1)], 0, 0, 0});
        EXPECT_THROW(psi::Replay(run, more), psi::ReplayMismatch);
    }
    {
        Engines e;
        psi::ExperimentRun run(*e.psi1, *e.psi2, r.order);
        run.Start();
        psi::Replay(run, answers);
        EXPECT_FALSE(run.Finished());
    }
    // A target no interval reaches: all 80 trials.
    plan.stop->width = 0;
    const psi::SimulationResult all = psi::RunSimulation(obs, 3, {}, true, plan);
    EXPECT_EQ(all.answered, 80);
    EXPECT_EQ(all.ended, psi::EndReason::AllTrials);
    EXPECT_EQ(psi::EndText(plan.stop, all.ended, all.answered, 80, all.intervalWidth), "all 80 trials");
}
