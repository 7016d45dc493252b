#pragma once
// psi3-analyze's command line and what it prints: the options read into
// AnalyzeOptions (every refusal of a combination decided here), then either
// the export (bids/) or, for each file read (formats/finishedrun.h), its
// analysis (analysis/) printed as text, CSV rows or trials, and the pictures.
// A refusal is thrown as psi::cli::Refusal, so tests reach it.
#include "apps/cli/cli.h"
#include "bids/bids.h"

#include <optional>
#include <string>
#include <vector>

namespace psi::cli {

struct AnalyzeOptions {
    enum class Action { Analyze, Bids, Help, Version };
    enum class Format { Text, Csv, Trials };
    Action action = Action::Analyze;
    std::string version;  // Version: the line to print
    Format format = Format::Text;
    double level = 0;
    bool partial = false;
    std::string plotPath;       // --plot, empty when not given
    std::string reportPath;     // --report, empty when not given
    std::string procedurePath;  // --procedure, empty when not given
    std::vector<std::string> files;
    bids::Options bids;  // Bids: root, authors, participant, license, participants
};

// Reads the command line; throws Refusal (usage) for one the tool refuses,
// with the tool's message.  The targets of --plot and --report are checked
// here, before anything is read.
AnalyzeOptions ParseAnalyzeOptions(int argc, const char* const* argv);

// The analysis of every file, printed; gives the exit status.  `program`
// is argv[0], for the drawing.
int AnalyzeFiles(const AnalyzeOptions& options, char* program);

// --bids: one line per file exported; gives the exit status.
int ExportBids(const AnalyzeOptions& options, char* program);

} // namespace psi::cli
