// Simulated runs written as trial data, and how a finished run is read back:
// the same records from a trial data file as from a results file, and what
// the files beside a trial data file record (the labels, the start and the
// display, and why there are no arcminutes when the display is not known).
#include "formats/finishedrun.h"
#include "session/simdata.h"

#include "analysis/analysis.h"
#include "engine/final.h"
#include "session/store.h"

#include "formats/datafile.h"
#include "formats/resultsformat.h"
#include "formats/resultsreader.h"
#include "formats/sidecar.h"
#include "tests/support/testfiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <ctime>
#include <regex>

namespace {

psi::DisplayGeometry screen(int px, double mm, double cm)
{
    psi::DisplayGeometry g;
    g.widthPx = px;
    g.heightPx = px ? 1080 : 0;
    g.widthMm = mm;
    g.viewingDistanceCm = cm;
    return g;
}

// 80 answers in the series of `order`, records counted per series.
std::vector<psi::AnsweredTrial> answersOf(const psi::SeriesOrderArray& order)
{
    std::vector<psi::AnsweredTrial> out;
    int records[3] = {};
    for (int t = 1; t <= psi::kTrials; ++t) {
        const int series = order[std::size_t(t)];
        out.push_back({t, series, ++records[series], (t * 7) % psi::kNX, t % 3 - 1});
    }
    return out;
}

TEST(SimulatedTrialData, ReadsBackAsACompleteSessionWithTheTrueObserver)
{
    const TempDir dir;
    psi::Rng rng(42);
    const psi::SeriesOrderArray order = psi::ShuffledSeriesOrder(rng);
    const std::vector<psi::AnsweredTrial> answers = answersOf(order);
    const psi::DisplayGeometry g = screen(1920, 531, 57);
    const psi::Observer obs{-12.5L, 3.25L, 4, 0.05L};
    const std::time_t start = 1765000000;
    const std::string csv = psi::WriteSimulatedRun({dir.path, "3", g}, obs, 42, order, answers, start);

    EXPECT_TRUE(std::regex_match(csv, std::regex(".*/psi3-sub-sim42-ses-3-[0-9]{8}-[0-9]{6}\\.csv")));
    const psi::TrialData data = psi::ParseTrialData(slurp(csv), csv, &order);
    ASSERT_EQ(data.rows.size(), answers.size());
    EXPECT_FALSE(data.tornLastLine);
    for (std::size_t n = 0; n < answers.size(); ++n) {
        const psi::TrialRow& r = data.rows[n];
        EXPECT_EQ(r.answer, answers[n]);
        EXPECT_EQ(r.responseMs, 0);
        EXPECT_EQ(r.standardMs, 2000);
        EXPECT_EQ(r.comparisonMs, 2000);
        EXPECT_EQ(r.time, psi::IsoLocalTime(start + 6 * std::time_t(n + 1)));
        ASSERT_TRUE(r.xArcmin);
        EXPECT_NEAR(*r.xArcmin, *psi::ArcminOfLine(g, double(psi::XValue(r.answer.ix))), 0.0005);
    }

    const std::string stem = csv.substr(0, csv.size() - 4);
    const psi::StoredSessionInfo info = psi::ParseSessionFile(slurp(stem + ".session"), "session");
    EXPECT_TRUE(info.complete);
    EXPECT_EQ(info.participant, "sim42");
    EXPECT_EQ(info.session, "3");
    EXPECT_EQ(info.started, psi::IsoLocalTime(start));
    EXPECT_EQ(info.geometry, g);
    ASSERT_TRUE(info.simulated);
    EXPECT_EQ(*info.simulated, (psi::SimulatedObserver{-12.5, 3.25, 4, 0.05, 42}));

    const nlohmann::json sidecar = nlohmann::json::parse(slurp(stem + ".json"));
    EXPECT_EQ(sidecar.at("SimulatedObserver"),
              (nlohmann::json{{"MeanPx", -12.5}, {"SigmaPx", 3.25}, {"CriterionPx", 4.0}, {"Lapse", 0.05},
                              {"Seed", 42}}));
    EXPECT_EQ(sidecar.at("Participant"), "sim42");
}

TEST(SimulatedTrialData, TimesAreLocalIsoWithTheOffset)
{
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    // Central European time as a POSIX rule: no time zone files needed.
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    EXPECT_EQ(psi::IsoLocalTime(0), "1970-01-01T01:00:00.000+01:00");
    EXPECT_EQ(psi::IsoLocalTime(1782000000), "2026-06-21T02:00:00.000+02:00");
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(psi::IsoLocalTime(1765000006), "2025-12-06T05:46:46.000+00:00");
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// A session written by the program's writer with `g`, then `edit` applied
// to its folder; returns the CSV's path.
std::string sessionWith(const std::string& dir, const psi::DisplayGeometry& g)
{
    psi::StoredSessionInfo info;
    info.version = "test";
    info.started = "2026-12-15T09:12:08.123+01:00";
    info.participant = "P01";
    info.session = "S2";
    for (int t = 1; t <= psi::kTrials; ++t)
        info.order[std::size_t(t)] = t <= psi::kTrialsPerSeries ? 1 : 2;
    info.geometry = g;
    return psi::TrialDataWriter::Create(dir, info).dataPath();
}

TEST(RecordedRun, SaysWhyThereAreNoArcminutes)
{
    struct Case {
        psi::DisplayGeometry g;
        const char* why;
    };
    const Case cases[] = {
        {screen(1920, 531, 57), ""},
        {screen(1920, 0, 57), "the screen width is unknown"},
        {screen(1920, 531, 0), "the viewing distance is not recorded"},
        {screen(0, 531, 57), "the screen size in pixels is not recorded"},
    };
    for (const Case& c : cases) {
        const TempDir dir;
        const std::string csv = sessionWith(dir.path, c.g);
        const psi::RecordedRun r = psi::ReadRecordedRun(csv, true);
        EXPECT_EQ(r.noArcmin, c.why);
        EXPECT_EQ(r.geometry, c.g);
        EXPECT_EQ(r.geometry.known(), r.noArcmin.empty());
        EXPECT_EQ(r.participant, "P01");
        EXPECT_EQ(r.session, "S2");
        EXPECT_EQ(r.started, "2026-12-15T09:12:08.123+01:00");
    }
    EXPECT_EQ(psi::ReadRecordedRun("run.txt", false).noArcmin, "results files do not record the display");
}

TEST(RecordedRun, TheColumnDescriptionFirstThenTheSessionFile)
{
    const TempDir dir;
    const std::string csv = sessionWith(dir.path, screen(1920, 531, 57));
    const std::string stem = csv.substr(0, csv.size() - 4);
    // A column description that says another display wins over the session file.
    psi::StoredSessionInfo other = psi::ParseSessionFile(slurp(stem + ".session"), "session");
    other.geometry = screen(2560, 600, 70);
    other.participant = "P02";
    spit(stem + ".json", psi::FormatJsonSidecar(other));
    psi::RecordedRun r = psi::ReadRecordedRun(csv, true);
    EXPECT_EQ(r.geometry, screen(2560, 600, 70));
    EXPECT_EQ(r.participant, "P02");
    // Without it (or with one that cannot be read), the session file's.
    spit(stem + ".json", "{");
    r = psi::ReadRecordedRun(csv, true);
    EXPECT_EQ(r.geometry, screen(1920, 531, 57));
    EXPECT_EQ(r.participant, "P01");
    std::filesystem::remove(stem + ".json");
    EXPECT_EQ(psi::ReadRecordedRun(csv, true).geometry, screen(1920, 531, 57));
    // Neither: nothing known, and said so.
    std::filesystem::remove(stem + ".session");
    r = psi::ReadRecordedRun(csv, true);
    EXPECT_FALSE(r.geometry.known());
    EXPECT_EQ(r.started, "");
    EXPECT_EQ(r.noArcmin, "no column description (.json) or session file beside it can be read");
}

TEST(FinishedRun, TrialDataAndItsResultsFileGiveTheSameRecords)
{
    const TempDir dir;
    psi::Rng rng(7);
    const psi::SeriesOrderArray order = psi::ShuffledSeriesOrder(rng);
    const std::vector<psi::AnsweredTrial> answers = answersOf(order);
    const std::string csv = psi::WriteSimulatedRun({dir.path, "", {}}, psi::Observer{}, 7, order, answers, 1765000000);

    const psi::FinishedRun data = psi::ReadFinishedRun(csv);
    EXPECT_TRUE(data.trialData);
    EXPECT_TRUE(data.recorded.simulated);
    EXPECT_EQ(data.recorded.participant, "sim7");
    for (const psi::AnsweredTrial& a : answers) {
        const auto& series = a.series == 1 ? data.series1 : data.series2;
        EXPECT_EQ(series[std::size_t(a.record - 1)], (psi::TTrialRec{a.ix, a.ir})) << "trial " << a.trial;
    }

    const std::string txt = dir.path + "/run.txt";
    spit(txt, psi::FormatResultsText(data.series1, data.series2));
    const psi::FinishedRun results = psi::ReadFinishedRun(txt);
    EXPECT_FALSE(results.trialData);
    EXPECT_EQ(results.series1, data.series1);
    EXPECT_EQ(results.series2, data.series2);
    EXPECT_EQ(results.recorded.noArcmin, "results files do not record the display");

    // The export reads only trial data with its session file.
    EXPECT_EQ(psi::ReadFinishedSession(csv).rows.rows.size(), answers.size());
    EXPECT_THROW(psi::ReadFinishedSession(txt), psi::DataFileError);
    std::filesystem::remove(csv.substr(0, csv.size() - 4) + ".session");
    EXPECT_THROW(psi::ReadFinishedSession(csv), psi::DataFileError);
    EXPECT_EQ(psi::ReadFinishedRun(csv).series1, data.series1);  // the analysis does without it
}

// Runs of other procedures: a finer grid with fewer trials, and the default
// ended early by its stopping rule.  Written as the program writes them,
// they read back with their procedure, and the analysis gives the run's own
// estimates to the bit.
TEST(FinishedRun, AProceduresRunReadsBackWithItsProcedure)
{
    psi::Procedure fine;
    fine.name = "fine";
    fine.trialsPerSeries = fine.minTrials = 12;
    fine.mean = {190, 210, 0.5};
    fine.sigma = {1, 8, 1};
    fine.criterion = {1, 5, 1};
    fine.comparisons = {186, 214, 4};
    psi::Procedure stop;
    stop.name = "stop";
    stop.minTrials = 20;
    stop.stopInterval = psi::Procedure::IntervalTarget{"mean", 0.95, 4};
    psi::Procedure jittered = fine;
    jittered.name = "jittered";
    jittered.positionJitterPx = 7;
    for (const psi::Procedure& p : {fine, stop, jittered}) {
        SCOPED_TRACE(p.name);
        const TempDir dir;
        const psi::SimulationPlan plan = psi::PlanOf(p);
        std::vector<psi::AnsweredTrial> answers;
        const psi::SimulationResult run = psi::RunSimulation(
            psi::Observer{201.3L, 3, 2}, 3,
            [&](int t, int s, int n, int ix, int ir) { answers.push_back({t, s, n, ix, ir}); }, true, plan);
        const int trialsRun = run.ended == psi::EndReason::IntervalReached ? run.answered : 0;
        EXPECT_EQ(trialsRun > 0, p.stopInterval.has_value());
        const std::string csv =
            psi::WriteSimulatedRun({dir.path, "", {}}, psi::Observer{}, 3, run.order, answers, 1765000000, p, trialsRun);

        const psi::FinishedRun back = psi::ReadFinishedRun(csv);
        EXPECT_EQ(back.procedure, p);
        // The shifts from the run's seed (the procedure gives none), row by
        // row; a row edited afterwards does not read.
        EXPECT_EQ(back.rows.withStimuli, p.positionJitterPx > 0);
        for (const psi::TrialRow& row : back.rows.rows)
            EXPECT_EQ(row.stimuli ? row.stimuli->jitterPx : 0, psi::JitterPx(3, row.answer.trial, p.positionJitterPx));
        if (p.positionJitterPx > 0) {
            const std::string text = slurp(csv);
            std::string edited = text;
            const std::size_t end = edited.find('\n', edited.find('\n') + 1);
            const std::size_t comma = edited.rfind(',', end);
            edited.replace(comma + 1, end - comma - 1, "99");
            spit(csv, edited);
            EXPECT_THROW(psi::ReadFinishedRun(csv), psi::DataFileError);
            spit(csv, text);
        }
        EXPECT_EQ(back.series1.size(), std::size_t(run.psi1->NTrial()));
        EXPECT_EQ(back.series2.size(), std::size_t(run.psi2->NTrial()));
        const psi::TFinalEstimates est = psi::ComputeFinalEstimates(*run.psi1, *run.psi2);
        const psi::RunAnalysis a = psi::AnalyzeRun(back, 0.95);
        EXPECT_EQ(a.est.EstMean, est.EstMean);
        EXPECT_EQ(a.est.EstSigma, est.EstSigma);
        EXPECT_EQ(a.est.EstCrtrn, est.EstCrtrn);

        // Its results file reads back with the procedure's comparisons; a run
        // ended early has fewer records, which only a rule allows.
        const std::string results = psi::FormatResultsText(back.series1, back.series2, '.', plan.design);
        const psi::ResultsFileData r = psi::ParseResultsFile(results, plan.design, p.stopInterval.has_value());
        EXPECT_EQ(r.series1, back.series1);
        EXPECT_EQ(r.series2, back.series2);
        EXPECT_THROW(psi::ParseResultsFile(results), psi::ResultsFileError);  // not the default's
        if (p.stopInterval) {
            EXPECT_THROW(psi::ParseResultsFile(results, plan.design, false), psi::ResultsFileError);
        }

        // A session that ended by its rule but could not be marked complete
        // is marked with the trials it ran, none of them missing.
        const std::string sessionPath = csv.substr(0, csv.size() - 4) + ".session";
        std::string session = slurp(sessionPath);
        const std::size_t at = session.find("trials_run=");
        if (at != std::string::npos)
            session.erase(at, session.find('\n', at) - at + 1);
        session.replace(session.find("status=complete"), 15, "status=running");
        spit(sessionPath, session);
        psi::MarkStoredSessionComplete(psi::LoadStoredSession(sessionPath), "r.txt", "full disk");
        const psi::StoredSessionInfo marked = psi::ParseSessionFile(slurp(sessionPath), sessionPath);
        EXPECT_EQ(marked.trialsRun, trialsRun);
        EXPECT_TRUE(marked.rowsMissing.empty());

        // Its procedure is in the column description alone.
        std::filesystem::remove(csv.substr(0, csv.size() - 4) + ".json");
        EXPECT_THROW(psi::ReadFinishedRun(csv), psi::DataFileError);
    }
}

// psi3-analyze --procedure: a run analysed on another procedure's grid
// keeps its own comparisons; a results file, which records no procedure,
// is read as the given procedure's run.
TEST(FinishedRun, ARunIsAnalysedUnderAnotherProceduresGrid)
{
    const TempDir dir;
    psi::Rng rng(11);
    const psi::SeriesOrderArray order = psi::ShuffledSeriesOrder(rng);
    const std::string csv = psi::WriteSimulatedRun({dir.path, "", {}}, psi::Observer{}, 11, order, answersOf(order), 1765000000);
    psi::Procedure finer;  // a half-pixel Mean grid and other comparisons
    finer.name = "finer";
    finer.mean = {170, 230, 0.5};
    finer.comparisons = {180, 220, 4};

    const psi::FinishedRun own = psi::ReadFinishedRun(csv);
    const psi::FinishedRun run = psi::ReadFinishedRun(csv, false, false, &finer);
    ASSERT_TRUE(run.model.has_value());
    EXPECT_EQ(run.procedure, psi::Procedure{});
    psi::Design expected;  // the run's comparisons on the finer grid
    expected.mean = {121, 170.0L, 0.5L};
    EXPECT_EQ(run.design(), expected);
    const std::vector<psi::Real> prior(std::size_t(expected.grid()), psi::UniformPriorValue(expected));
    const psi::TFinalEstimates est = psi::ComputeFinalEstimates(expected, prior.data(), run.series1, run.series2);
    const psi::RunAnalysis a = psi::AnalyzeRun(run, 0.95);
    EXPECT_EQ(a.est.EstMean, est.EstMean);
    EXPECT_EQ(a.est.EstSigma, est.EstSigma);
    EXPECT_NE(a.est.EstMean, psi::AnalyzeRun(own, 0.95).est.EstMean);
    // Under its own procedure it is its own analysis.
    const psi::Procedure same;
    EXPECT_FALSE(psi::ReadFinishedRun(csv, false, false, &same).model.has_value());

    // Its results file is the default's run: refused as a run of `finer`
    // (other comparisons), read as one of the finer grid with the default's
    // comparisons, to the estimates of the trial data under it.
    const std::string txt = dir.path + "/run.txt";
    spit(txt, psi::FormatResultsText(own.series1, own.series2));
    EXPECT_THROW(psi::ReadFinishedRun(txt, false, false, &finer), psi::ResultsFileError);
    psi::Procedure finerGrid = finer;
    finerGrid.comparisons = psi::Procedure{}.comparisons;
    const psi::FinishedRun results = psi::ReadFinishedRun(txt, false, false, &finerGrid);
    EXPECT_EQ(results.procedure, finerGrid);
    EXPECT_EQ(psi::AnalyzeRun(results, 0.95).est.EstMean, est.EstMean);
}

// A run of another procedure whose session file is edited or gone: the
// procedure comes from the column description, checked by its hash, and
// what was done is said; when neither file gives it, the run is refused,
// never read as the default's.  The column description must be the session
// file's own: its labels and its procedure's hash.
TEST(FinishedRun, TheProcedureComesFromWhicheverFileIsIntactOrTheRunIsRefused)
{
    psi::Procedure fine;
    fine.name = "fine";
    fine.trialsPerSeries = fine.minTrials = 12;
    fine.mean = {190, 210, 0.5};
    fine.sigma = {1, 8, 1};
    fine.criterion = {1, 5, 1};
    fine.comparisons = {186, 214, 4};
    const std::string fineHash = psi::ProcedureSha256(fine);
    const std::string other = psi::ProcedureSha256(psi::Procedure{});
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> session;  // the new text; "-" deletes it
        std::function<std::string(const std::string&)> json;
        bool withProcedureOption;
        const char* refusal;  // in the message; empty when it reads as `fine`
        const char* note;     // in its note, when it reads
    };
    auto same = [](const std::string& t) { return t; };
    auto gone = [](const std::string&) { return std::string("-"); };
    const Case cases[] = {
        {"a line appended to the session file", [](const std::string& t) { return t + "note=checked by RA\n"; }, same,
         false, "", "unknown key \"note\""},
        {"no session file", gone, same, false, "", "the procedure \"fine\" is taken from its column description"},
        {"neither file", gone, gone, false, "the procedure it ran cannot be known", ""},
        {"neither file, but --procedure", gone, gone, true, "", "given with --procedure"},
        {"a damaged session file and a column description whose procedure was edited",
         [](const std::string& t) { return t + "note\n"; },
         [&](const std::string& t) { return replace(t, "\"step\": 0.5", "\"step\": 1"); }, false,
         "does not match the SHA-256 recorded with it", ""},
        {"no column description", same, gone, false, "which cannot be read", ""},
        {"the session file renames its procedure",
         [&](const std::string& t) { return replace(t, "procedure=fine", "procedure=fine\u202e yek tsaf"); }, same,
         false, "names the procedure", ""},
        {"the column description of another participant",
         same, [&](const std::string& t) { return replace(t, "\"Participant\": \"sim3\"", "\"Participant\": \"sim4\""); },
         false, "does not belong", ""},
        {"the column description of another procedure's run",
         same, [&](const std::string& t) { return replace(t, "\"ProcedureSHA256\": \"" + fineHash, "\"ProcedureSHA256\": \"" + other); },
         false, "does not belong", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const psi::SimulationPlan plan = psi::PlanOf(fine);
        std::vector<psi::AnsweredTrial> answers;
        const psi::SimulationResult sim = psi::RunSimulation(
            psi::Observer{201.3L, 3, 2}, 3,
            [&](int t, int s, int n, int ix, int ir) { answers.push_back({t, s, n, ix, ir}); }, true, plan);
        const std::string csv =
            psi::WriteSimulatedRun({dir.path, "", {}}, psi::Observer{}, 3, sim.order, answers, 1765000000, fine, 0);
        const std::string stem = csv.substr(0, csv.size() - 4);
        for (const auto& [path, edit] : {std::pair{stem + ".session", c.session}, std::pair{stem + ".json", c.json}}) {
            const std::string text = edit(slurp(path));
            if (text == "-")
                std::filesystem::remove(path);
            else
                spit(path, text);
        }
        const psi::Procedure given = fine;
        const psi::Procedure* under = c.withProcedureOption ? &given : nullptr;
        if (*c.refusal) {
            try {
                psi::ReadFinishedRun(csv, false, false, under);
                ADD_FAILURE() << "read";
            } catch (const psi::DataFileError& e) {
                EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            }
            continue;
        }
        const psi::FinishedRun run = psi::ReadFinishedRun(csv, false, false, under);
        EXPECT_EQ(run.procedure, fine);
        EXPECT_FALSE(run.model.has_value());
        // What the files record: nothing when neither can be read.
        EXPECT_EQ(run.recorded.procedure, c.withProcedureOption ? "" : "fine");
        ASSERT_EQ(run.notes.size(), 1u);
        EXPECT_NE(run.notes[0].find(c.note), std::string::npos) << run.notes[0];
        const psi::TFinalEstimates est = psi::ComputeFinalEstimates(*sim.psi1, *sim.psi2);
        EXPECT_EQ(psi::AnalyzeRun(run, 0.95).est.EstSigma, est.EstSigma);
        // The export takes only runs with their session file.
        EXPECT_THROW(psi::ReadFinishedSession(csv), psi::DataFileError);
    }
}

// An unfinished run is refused as not finished, and read with `partial` as
// the answers it holds: labelled, and analysed from them.
TEST(FinishedRun, AnUnfinishedRunIsReadOnlyWhenAskedFor)
{
    const TempDir dir;
    psi::Rng rng(7);
    const psi::SeriesOrderArray order = psi::ShuffledSeriesOrder(rng);
    const std::string csv = psi::WriteSimulatedRun({dir.path, "", {}}, psi::Observer{}, 7, order, answersOf(order), 1765000000);
    std::string text = slurp(csv);
    std::size_t cut = 0;
    for (int line = 0; line <= 50; ++line)
        cut = text.find('\n', cut) + 1;
    spit(csv, text.substr(0, cut));  // the header and 50 rows

    EXPECT_THROW(psi::ReadFinishedRun(csv), psi::DataFileError);
    const psi::FinishedRun run = psi::ReadFinishedRun(csv, false, true);
    EXPECT_TRUE(run.unfinished());
    EXPECT_EQ(run.unfinishedLabel(), "unfinished: 50 of 80 answers");
    EXPECT_EQ(run.series1.size() + run.series2.size(), 50u);
    const psi::RunAnalysis a = psi::AnalyzeRun(run, 0.95);
    const std::vector<psi::Real> prior(std::size_t(psi::kGrid), psi::UniformPriorValue());
    EXPECT_EQ(a.est.EstMean, psi::ComputeFinalEstimates(prior.data(), run.series1, run.series2).EstMean);
    EXPECT_EQ(psi::EstimatesText(a, {}, 0.95).rfind("unfinished: 50 of 80 answers\nEstMean ", 0), 0u);
    // Answers and Trials after the older columns, before those of the fit,
    // which are last with and without them.
    auto field = [](const std::string& line, int n) {
        std::size_t at = 0;
        for (int k = 0; k < n; ++k)
            at = line.find(',', at) + 1;
        return line.substr(at, line.find_first_of(",\n", at) - at);
    };
    const std::string row = psi::EstimatesCsvRow("f", a, 0.95, true);
    const std::string header = psi::EstimatesCsvHeader(true), plain = psi::EstimatesCsvHeader(false);
    EXPECT_EQ(field(header, 22) + field(header, 23), "AnswersTrials");
    EXPECT_EQ(field(row, 22) + "," + field(row, 23), "50,80");
    EXPECT_EQ(header.substr(header.find(",EstMean_s1")), plain.substr(plain.find(",EstMean_s1")));
    EXPECT_EQ(plain.find(",EstMean_edge"), plain.find(",EstCrtrn_arcmin") + std::string(",EstCrtrn_arcmin").size());
    EXPECT_EQ(plain.find(",EstMean_s1"), plain.find(",EstCrtrn_edge") + std::string(",EstCrtrn_edge").size());

    // A finished run is no different with `partial`.
    spit(csv, text);
    const psi::FinishedRun whole = psi::ReadFinishedRun(csv, false, true);
    EXPECT_FALSE(whole.unfinished());
    EXPECT_EQ(whole.unfinishedLabel(), "");
    const std::string wholeRow = psi::EstimatesCsvRow("f", psi::AnalyzeRun(whole, 0.95), 0.95, true);
    EXPECT_EQ(field(wholeRow, 22) + "," + field(wholeRow, 23), "80,80");
}

} // namespace
