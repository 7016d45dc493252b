#pragma once
// psi3-simulate's command line and what it prints: the options read into
// SimulateOptions (every refusal decided here), then one simulated run
// (session/simdata.h), a study (study/study.h) or the summary of studies'
// CSV files (study/runcsv.h).  A refusal is thrown as psi::cli::Refusal.
#include "apps/cli/cli.h"
#include "formats/procedure.h"
#include "model/geometry.h"
#include "session/series.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace psi::cli {

struct SimulateOptions {
    enum class Action { Run, Study, Summarize, Help, Version };
    Action action = Action::Run;
    std::string version;  // Version: the line to print
    Observer obs{200.0L, 4.0L, 3.0L};
    std::optional<Procedure> procedure;  // --procedure
    std::uint64_t seed = 1;
    std::string resultsFile;
    std::string csvFile;
    std::uint64_t runs = 0;  // 0: one run with trial lines
    unsigned threads = 0;    // 0: one per core
    double level = 0;
    std::vector<std::string> summarize;
    // --trial-data: each run also as a trial data file in this folder
    std::string trialDataDir;
    std::string sessionLabel;
    DisplayGeometry geometry;  // unknown unless given
};

// Reads the command line (and --procedure's file); throws Refusal for one
// the tool refuses, with the tool's message.
SimulateOptions ParseSimulateOptions(int argc, const char* const* argv);

// The run, study or summary; gives the exit status.
int Simulate(const SimulateOptions& options);

} // namespace psi::cli
