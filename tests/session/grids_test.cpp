// Every grid a procedure file can give runs a whole session, whatever the
// observer answers: each answer pattern below is driven through both series
// to the last trial, with the final estimates computed; a grid that could
// not run is refused when the file is read (ProcedureProblem).
#include "session/experimentrun.h"
#include "session/series.h"
#include "engine/final.h"
#include "formats/procedure.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

struct Grid {
    const char* what;
    std::function<void(psi::Procedure&)> edit;
    const char* refusal; // the start of ProcedureProblem's text, nullptr: it runs
};

// Answers by trial number, whatever the stimulus: always the same one, or
// turning through all three.
constexpr struct {
    const char* what;
    int (*answer)(int trial);
} kAnswerPatterns[] = {
    {"always St.1 > St.2", [](int) { return -1; }},
    {"always St.1 = St.2", [](int) { return 0; }},
    {"always St.1 < St.2", [](int) { return 1; }},
    {"in turn", [](int trial) { return trial % 3 - 1; }},
};

void runWhole(const psi::Procedure& p, int (*answer)(int))
{
    const psi::SimulationPlan plan = psi::PlanOf(p);
    psi::TPsi psi1(plan.design), psi2(plan.design);
    psi::Rng rng(3);
    psi::ExperimentRun run(psi1, psi2, psi::ShuffledSeriesOrder(rng, p.trialsPerSeries), plan.stop);
    run.Start();
    while (!run.Finished())
        run.Answer(answer(run.TrialNo()));
    psi::ComputeFinalEstimates(psi1, psi2);
}

// Grids of one value on an axis run; a grid that lets answers contradict
// each other until no grid point is possible (Sigmas too small for the
// comparisons' span, a criterion of 0 or beyond the comparisons) is refused,
// and a lapse rate makes the small Sigmas run.
TEST(Grids, EachGridEitherRunsWhateverTheAnswersOrIsRefused)
{
    psi::EnsurePFPsi();
    constexpr const char* kContradict = "/grid: no grid point keeps every answer possible";
    const Grid grids[] = {
        {"one Mean",
         [](psi::Procedure& p) {
             p.mean = {200, 200, 2};
         },
         nullptr},
        {"one Sigma",
         [](psi::Procedure& p) {
             p.sigma = {4, 4, 1};
         },
         nullptr},
        {"one criterion",
         [](psi::Procedure& p) {
             p.criterion = {3, 3, 1};
         },
         nullptr},
        {"one comparison",
         [](psi::Procedure& p) {
             p.comparisons = {200, 200, 2};
         },
         nullptr},
        {"one lapse value",
         [](psi::Procedure& p) {
             p.lapseGrid = psi::ValueRange{0.02, 0.02, 0.01};
         },
         nullptr},
        {"one of each",
         [](psi::Procedure& p) {
             p.mean = {200, 200, 1};
             p.sigma = {4, 4, 1};
             p.criterion = {3, 3, 1};
             p.comparisons = {200, 200, 1};
         },
         nullptr},
        {"Sigmas up to 1 with a lapse rate",
         [](psi::Procedure& p) {
             p.sigma = {0.5, 1, 0.5};
             p.lapse = 0.01;
         },
         nullptr},
        {"Sigmas up to 1 with a lapse grid",
         [](psi::Procedure& p) {
             p.sigma = {0.5, 1, 0.5};
             p.lapseGrid = psi::ValueRange{0, 0.02, 0.02};
         },
         nullptr},
        {"Sigmas up to 1",
         [](psi::Procedure& p) {
             p.sigma = {0.5, 1, 0.5};
         },
         kContradict},
        {"a Sigma of 3",
         [](psi::Procedure& p) {
             p.sigma = {3, 3, 1};
         },
         kContradict},
        {"a Sigma of 1e-300",
         [](psi::Procedure& p) {
             p.sigma = {1e-300, 1e-300, 1};
         },
         kContradict},
        {"a criterion of 0",
         [](psi::Procedure& p) {
             p.criterion = {0, 0, 1};
         },
         "/grid/criterion: must reach above 0"},
        {"a criterion of 100000",
         [](psi::Procedure& p) {
             p.criterion = {100000, 100000, 1};
         },
         kContradict},
    };
    for (const Grid& g : grids) {
        SCOPED_TRACE(g.what);
        psi::Procedure p;
        p.trialsPerSeries = p.minTrials = 10;
        g.edit(p);
        const std::optional<std::string> problem = psi::ProcedureProblem(p);
        if (g.refusal) {
            EXPECT_EQ(problem.value_or("accepted").rfind(g.refusal, 0), 0u) << problem.value_or("accepted");
            continue;
        }
        ASSERT_EQ(problem, std::nullopt);
        for (const auto& pattern : kAnswerPatterns) {
            SCOPED_TRACE(pattern.what);
            EXPECT_NO_THROW(runWhole(p, pattern.answer));
        }
    }
}

} // namespace
