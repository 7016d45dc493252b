// The session object without windows: a new session on disk, resumed after
// its owner went away, refused when its answers do not replay, and running
// on without a data file when none can be made.
#include "session/session.h"
#include "formats/sidecar.h"
#include "tests/support/testfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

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

namespace {

// 5 degrees against 4 to 6 degrees in steps of 6 arcmin, on a coarse grid,
// both lines shifted by up to `jitter` pixels.
psi::Procedure angles(int jitter)
{
    psi::Procedure p;
    p.name = "angles";
    p.unit = psi::Procedure::Unit::Arcmin;
    p.trialsPerSeries = p.minTrials = 10;
    p.standard = 300;
    p.comparisons = p.mean = {240, 360, 6};
    p.sigma = {1, 20, 1};
    p.criterion = {1, 10, 1};
    p.positionJitterPx = jitter;
    return p;
}

// 0.5 mm per pixel at 57 cm, on an 800-pixel screen.
psi::ExperimentSetup setupAt(const psi::Procedure& p, double widthMm = 400, double distanceCm = 57)
{
    psi::ExperimentSetup setup;
    setup.procedure = p;
    setup.screenWidthMm = widthMm;
    setup.viewingDistanceCm = distanceCm;
    return setup;
}

const psi::DisplayInfo kScreen{800, 600, 96};

} // namespace

// A session in visual angle with jitter draws the pixels of its angles at
// the display, records what it drew on every row, and a resumed one draws
// the same lines and shifts from its stored geometry and seed and goes on
// in its layout.  A row edited afterwards is refused with its line.
TEST(Session, VisualAnglesAndJitterAreDrawnRecordedAndResumed)
{
    TempDir dir;
    const psi::Procedure p = angles(6);
    std::vector<std::array<int, 3>> drawn;  // standard, comparison, shift
    std::string dataPath;
    {
        psi::ExperimentSession s(dir.path, setupAt(p));
        s.SetSeedSource([] { return 77u; });
        ASSERT_FALSE(s.Start(kScreen));
        const psi::SessionStimuli lines = psi::StimuliOf(p, s.Geometry(), 77);
        for (int t = 1; t <= 6; ++t) {
            drawn.push_back({s.StandardPx(), s.ComparisonPx(), s.JitterPx()});
            EXPECT_EQ(s.ComparisonPx(), lines.comparisonPx[std::size_t(s.CurrentIx())]);
            EXPECT_EQ(s.JitterPx(), psi::JitterPx(77, t, 6));
            s.Answer(answerOf(t), {});
            s.ChooseNext();
        }
        dataPath = s.DataPath();
        // 300 arcmin at 57 cm: 2 * 570 mm * tan(2.5 degrees) = 49.77 mm,
        // 99.55 columns of 0.5 mm: 100 drawn, a line of 101.
        EXPECT_EQ(s.StandardPx(), 101);
    }
    const std::string stem = dataPath.substr(0, dataPath.size() - 4);
    EXPECT_NE(slurp(stem + ".session").find("\njitter_seed=77\n"), std::string::npos);
    const std::string text = slurp(dataPath);
    EXPECT_EQ(text.substr(0, text.find('\n')), psi::kTrialDataHeaderWithStimuli);
    // Every column described, with the procedure's numbers and unit.
    const std::string json = slurp(stem + ".json");
    std::string described;
    for (const std::string& c : psi::ParseJsonSidecar(json, "json").columns)
        described += (described.empty() ? "" : ",") + c;
    EXPECT_EQ(described, psi::kTrialDataHeaderWithStimuli);
    for (const char* phrase : {"The trial's place in the session, 1 to 20.", "240 + 6 * ix", "always 300 arcmin",
                             "a whole number of pixels from -6 to 6"})
        EXPECT_NE(json.find(phrase), std::string::npos) << phrase;

    {
        auto found = psi::FindUnfinishedSessions(dir.path);
        ASSERT_EQ(found.size(), 1u);
        ASSERT_TRUE(found[0].session) << found[0].error;
        for (int t = 0; t < 6; ++t) {
            const psi::TrialRow& row = found[0].session->data.rows[std::size_t(t)];
            ASSERT_TRUE(row.stimuli);
            EXPECT_EQ(row.stimuli->standardDrawnPx, drawn[std::size_t(t)][0] - 1);
            EXPECT_EQ(row.stimuli->xDrawnPx, drawn[std::size_t(t)][1] - 1);
            EXPECT_EQ(row.stimuli->jitterPx, drawn[std::size_t(t)][2]);
            EXPECT_TRUE(row.xArcmin && row.stimuli->standardArcmin);
        }
        auto s = psi::ExperimentSession::Resume(*found[0].session);
        found.clear();
        EXPECT_EQ(s->StandardPx(), drawn[0][0]);
        EXPECT_EQ(s->JitterPx(), psi::JitterPx(77, 7, 6));
        s->Answer(answerOf(7), {});
    }
    const std::string resumed = slurp(dataPath);
    EXPECT_EQ(resumed.substr(0, text.size()), text);
    const std::string seventh = resumed.substr(text.size());
    EXPECT_EQ(std::count(seventh.begin(), seventh.end(), ','), 15) << seventh;

    // Each column that says what was drawn is checked against the procedure
    // and the stored display.
    const struct {
        std::size_t column;
        std::string value;
        const char* message;
    } edits[] = {
        {5, "1", ":3: x_drawn_px must be "},
        {12, "299", ":3: standard_value must be 300 "},
        {13, "99", ":3: standard_drawn_px must be 100 "},
        {15, std::to_string(psi::JitterPx(77, 2, 6) == 6 ? 5 : 6), ":3: jitter_px must be "},
    };
    for (const auto& e : edits) {
        std::vector<std::string> lines;
        std::istringstream in(resumed);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::vector<std::string> fields;
        std::istringstream row(lines[2]);
        for (std::string f; std::getline(row, f, ',');)
            fields.push_back(f);
        fields[e.column] = e.value;
        std::string edited;
        for (std::size_t i = 0; i < fields.size(); ++i)
            edited += (i ? "," : "") + fields[i];
        lines[2] = edited;
        std::string out;
        for (const std::string& l : lines)
            out += l + "\n";
        spit(dataPath, out);
        try {
            psi::LoadStoredSession(stem + ".session");
            ADD_FAILURE() << "column " << e.column << " edited, read";
        } catch (const psi::DataFileError& error) {
            EXPECT_NE(std::string(error.what()).find(dataPath + e.message), std::string::npos) << error.what();
        }
    }
    // The default's header on a procedure that writes the other.
    spit(dataPath, std::string(psi::kTrialDataHeader) + "\n");
    EXPECT_THROW(psi::LoadStoredSession(stem + ".session"), psi::DataFileError);
}

// What the display cannot show is refused before anything starts or is
// written, saying why.
TEST(Session, LinesTheDisplayCannotShowAreRefusedAtTheStart)
{
    const struct {
        const char* what;
        psi::ExperimentSetup setup;
        psi::DisplayInfo display;
        const char* says;
    } cases[] = {
        {"no distance", setupAt(angles(0), 400, 0), kScreen, "missing: the viewing distance (\"Distance (cm)\")"},
        {"no width nor distance", setupAt(angles(0), 0, 0), kScreen,
         "missing: the screen's width in millimetres (\"Screen width (mm)\"; the system reports no plausible one) "
         "and the viewing distance"},
        {"comparisons a pixel apart at 20 cm", setupAt(angles(0), 400, 20), kScreen,
         "arcmin both draw a line of"},
        {"shifted off a narrow window", setupAt(angles(150), 400, 57), {800, 600, 96, 0, 0, 0, 300},
         "the longest line (119 pixels) shifted by up to 150 pixels either way does not fit in the window's 300 pixels"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto problem = psi::DisplayProblem(c.setup, c.display);
        ASSERT_TRUE(problem) << c.what;
        EXPECT_NE(problem->find(c.says), std::string::npos) << c.what << ": " << *problem;
        psi::ExperimentSession s(dir.path, c.setup);
        EXPECT_THROW(s.Start(c.display), psi::StimulusError) << c.what;
        EXPECT_FALSE(s.Started());
        EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << c.what;
    }
    EXPECT_EQ(psi::DisplayProblem(setupAt(angles(150)), kScreen), std::nullopt);
}

// Each trial's shift: within [-J, J], every value about as often, the same
// for the same seed and trial, and none without jitter.
TEST(Jitter, EvenlyOverTheRangeAndTheSameForTheSameTrial)
{
    for (const int maxPx : {1, 3, 10}) {
        std::vector<int> counts(std::size_t(2 * maxPx + 1));
        const int trials = 2000 * (2 * maxPx + 1);
        for (int t = 1; t <= trials; ++t) {
            const int j = psi::JitterPx(12345, t, maxPx);
            ASSERT_TRUE(j >= -maxPx && j <= maxPx) << j;
            ASSERT_EQ(j, psi::JitterPx(12345, t, maxPx));
            ++counts[std::size_t(j + maxPx)];
        }
        // 2000 expected each; 6 standard deviations (about 45) either way.
        for (const int n : counts)
            EXPECT_NEAR(n, 2000, 270) << maxPx;
    }
    int differ = 0;
    for (int t = 1; t <= 100; ++t) {
        EXPECT_EQ(psi::JitterPx(9, t, 0), 0);
        differ += psi::JitterPx(9, t, 10) != psi::JitterPx(10, t, 10);
    }
    EXPECT_GT(differ, 80);
}
