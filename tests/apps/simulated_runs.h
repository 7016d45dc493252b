#pragma once
// Trial data files of simulated runs, written by the program's own writer,
// for the tests of the BIDS export.  Unlike psi::WriteSimulatedRun
// (session/simdata.h) any labels, also none, any start time and unfinished
// runs.
#include "session/series.h"
#include "session/store.h"

#include <cstdint>
#include <string>
#include <vector>

struct SimulatedRunPlan {
    std::string participant;  // may be empty
    std::string session;      // may be empty
    std::string started;      // ISO 8601, the run's identity in the dataset
    std::uint64_t seed = 1;
    bool geometry = false;    // a known display geometry (x_arcmin filled)
    int trials = psi::kTrials;  // fewer: an unfinished run
    bool simulated = false;   // recorded as psi3-simulate's run
};

// Writes the data file and session file of a run against a simulated
// observer in `dir` (the writer adds each row's visual angle when the
// geometry is known); returns the data file's path.
inline std::string WriteRunFiles(const std::string& dir, const SimulatedRunPlan& run)
{
    psi::StoredSessionInfo info;
    info.version = "1.0.0";
    info.started = run.started;
    info.participant = run.participant;
    info.session = run.session;
    info.logicalDpi = 96;
    if (run.simulated)
        info.simulated = psi::SimulatedObserver{200, 4, 3, 0, run.seed};
    info.geometry.widthPx = 1920;
    info.geometry.heightPx = 1080;
    if (run.geometry) {
        info.geometry.reportedWidthMm = 531;
        info.geometry.reportedHeightMm = 299.7;  // 299.7 / 1000 is not the double nearest 0.2997
        info.geometry.widthMm = 531;
        info.geometry.refreshHz = 60;
        info.geometry.viewingDistanceCm = 57;
    }
    std::vector<psi::TrialRow> rows;
    const psi::Observer observer{200, 4, 3, 0};
    const psi::SimulationResult result = psi::RunSimulation(
        observer, run.seed,
        [&](int trial, int series, int record, int ix, int ir) {
            psi::TrialRow row;
            row.answer = {trial, series, record, ix, ir};
            row.responseMs = 700 + trial;
            row.standardMs = 500;
            row.comparisonMs = 500.25;
            row.time = run.started;
            rows.push_back(row);
        },
        false);
    info.order = result.order;
    psi::TrialDataWriter writer = psi::TrialDataWriter::Create(dir, info);
    for (int t = 0; t < run.trials; ++t)
        writer.Append(rows[std::size_t(t)]);
    if (run.trials == psi::kTrials)
        writer.MarkComplete();
    return writer.dataPath();
}
