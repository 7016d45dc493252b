// psi3-analyze: the final estimates of finished runs, from their results
// files or trial data files.  Here the command line and what goes where;
// the reading is formats/finishedrun.h's, the analysis analysis/'s, the
// pictures pictures/pictures.h's and the export bids/'s.
#include "analysis/analysis.h"
#include "apps/cli/cli.h"
#include "bids/bids.h"
#include "formats/finishedrun.h"
#include "formats/text.h"
#include "generated/version.h"
#include "io/safewrite.h"
#include "io/target.h"
#include "pictures/pictures.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using psi::Printable;

const char* const kUsage =
    "Usage: psi3-analyze [--csv | --trials] [--level L] [--plot OUT.png]\n"
    "                    [--report OUT.pdf] [--partial] [--procedure FILE] FILE...\n"
    "  or:  psi3-analyze --bids ROOT [--authors \"A; B\"] [--license ID]\n"
    "                    [--participant LABEL] [--participants FILE.tsv] DATAFILE...\n"
    "\n"
    "Reads results files written by psi3 (or psi3-simulate --results), or the\n"
    "trial data files (.csv) of finished experiments, and prints\n"
    "for each the final estimates over both series: the lines EstMean, EstSigma,\n"
    "EstJND and EstCrtrn with 21 significant digits, then the three text lines\n"
    "of the summary plot, then the level and, for each of the four, the\n"
    "posterior SD and the credible interval: EstMean_sd, EstMean_lo, EstMean_hi\n"
    "and so on.  With several files each block starts with\n"
    "'==> FILE <=='.  A file that cannot be read or is not exactly in the\n"
    "program's format is reported on stderr as FILE:LINE: what is wrong, the\n"
    "other files are still analysed, and the exit status is 2.  For a trial\n"
    "data file whose column description (.json) or session file beside it\n"
    "records the display (screen width in pixels and millimetres, viewing\n"
    "distance), the lines EstMean_arcmin, EstSigma_arcmin, EstJND_arcmin and\n"
    "EstCrtrn_arcmin follow: the estimates in minutes of arc.  Otherwise a\n"
    "line on stderr says why there are none.  The session file and column\n"
    "description beside a trial data file must be its own (its series order,\n"
    "its start time, its columns): one of another run is refused, with the\n"
    "file and the reason.  Rows the session file records as never written\n"
    "(a full disk) are named; the results file holds their answers.\n"
    "\n"
    "  --csv           print instead a CSV table, one row per file: file,\n"
    "                  EstMean, EstSigma, EstJND, EstCrtrn, Level, then\n"
    "                  EstMean_sd, EstMean_lo, EstMean_hi, ... EstCrtrn_hi,\n"
    "                  then EstMean_arcmin ... EstCrtrn_arcmin (empty when the\n"
    "                  display is not known), and last (after Answers and\n"
    "                  Trials of --partial) each series' estimates alone,\n"
    "                  EstMean_s1 ... EstCrtrn_s1, EstMean_s2 ... EstCrtrn_s2,\n"
    "                  the Deviance at the estimates and its posterior-\n"
    "                  predictive p-value Deviance_p (1000 draws, fixed seed)\n"
    "  --level L       level of the equal-tailed credible intervals, within\n"
    "                  0.5..0.999 (default 0.95)\n"
    "  --partial       also analyse trial data files of unfinished runs (at\n"
    "                  least one answer): their text starts with the line\n"
    "                  'unfinished: 50 of 80 answers', their report page says\n"
    "                  so, and --csv gets the columns Answers and Trials\n"
    "                  for every file.  Without it an unfinished run is\n"
    "                  refused as not finished (status 2)\n"
    "  --procedure FILE  analyse each run under that procedure file's grid:\n"
    "                  a trial data file keeps its own comparisons and\n"
    "                  trials, a results file (which records no procedure)\n"
    "                  is read as that procedure's run.  The text of each\n"
    "                  run starts with 'analysed under the procedure NAME\n"
    "                  (SHA-256 HASH)', and --csv gets the columns Procedure\n"
    "                  and Procedure_SHA256\n"
    "  --trials        print instead a CSV table, one row per trial: file,\n"
    "                  series, record, ix, x_value, answer\n"
    "  --plot OUT.png  draw the summary plot of the (single) FILE as a PNG image;\n"
    "                  OUT.png is replaced only by a complete picture and must not\n"
    "                  be one of the files read\n"
    "  --report OUT.pdf write a PDF report, A4 landscape: for each FILE a page\n"
    "                  with the trial trace, the observed answers against the\n"
    "                  model, the marginal posteriors with their intervals,\n"
    "                  the table of estimates (both series and each alone)\n"
    "                  and the goodness of fit, and a page with the estimates\n"
    "                  after each trial and the joint posterior of Mean and\n"
    "                  Sigma; with several files summary pages comparing the\n"
    "                  runs, grouped by participant and session.  Written\n"
    "                  like --plot\n"
    "  --bids ROOT     instead write the trial data files (DATAFILE.csv with\n"
    "                  its .session) of finished runs into the BIDS dataset ROOT\n"
    "                  (created when missing): sub-P/[ses-S/]beh/*_run-N_beh.tsv\n"
    "                  and .json, the session's scans.tsv (acq_time),\n"
    "                  participants.tsv (with the column simulated: true for\n"
    "                  runs of psi3-simulate) and .json, dataset_description.json,\n"
    "                  and in derivatives/psi3/ each run's estimates (.tsv, .json)\n"
    "                  and report (.pdf, in a build that draws).\n"
    "                  A run exported before is left as it is; a file that is\n"
    "                  refused (status 2) leaves ROOT unchanged\n"
    "  --authors \"A; B\"  with --bids: the Authors of dataset_description.json\n"
    "  --license ID    with --bids: the License of dataset_description.json (an\n"
    "                  SPDX identifier such as CC0-1.0 or CC-BY-4.0)\n"
    "  --participant LABEL  with --bids: the participant of runs recorded\n"
    "                       without a participant label (letters and digits)\n"
    "  --participants FILE.tsv  with --bids: columns for participants.tsv, a\n"
    "                  tab-separated table with a header and a participant_id\n"
    "                  column (sub-LABEL); its values replace those in the\n"
    "                  dataset, participants it does not name get n/a, rows of\n"
    "                  participants not exported are left out.  FILE.json beside\n"
    "                  it may describe the columns for participants.json\n";

[[noreturn]] void usageError(const std::string& message)
{
    psi::cli::ExitWithUsageError("psi3-analyze", message);
}

// The target of --plot or --report must not be a link, device, pipe or
// folder, nor one of the files read (the picture would replace the results).
void checkPlotTarget(const std::string& plotPath, const std::vector<std::string>& files,
                     const std::string& option = "--plot")
{
    if (const auto problem = psi::io::OutputTargetProblem(plotPath, psi::io::OutputKind::File))
        usageError(option + " \"" + Printable(plotPath) + "\" is "
                   + (problem->link ? psi::io::kLinkRefusal : "not a regular file"));
    struct stat target {};
    if (::stat(plotPath.c_str(), &target) != 0)
        return;  // missing (or unreachable): the write says why
    for (const std::string& file : files) {
        struct stat input {};
        if (::stat(file.c_str(), &input) == 0 && input.st_dev == target.st_dev && input.st_ino == target.st_ino)
            usageError(option + " \"" + Printable(plotPath) + "\" is the results file \"" + Printable(file)
                       + "\"; the " + (option == "--plot" ? "picture" : "report") + " would replace it");
    }
}

enum class Format { Text, Csv, Trials };

// Stops with status 1 when standard output cannot be written (full disk,
// closed pipe): the output would be incomplete.
void flushOutput()
{
    std::string reason;
    if (!psi::cli::FlushChecked(stdout, reason)) {
        std::fprintf(stderr, "psi3-analyze: standard output: %s\n", reason.c_str());
        std::exit(1);
    }
}

// --bids: the export is bids/bids.h's; here what it says.  One line per
// file on standard output; each refusal "psi3-analyze: FILE: reason".
int exportBids(psi::bids::Options options, const std::vector<std::string>& files, char* program)
{
    // The derivative's reports are drawn here (the export draws nothing),
    // starting the drawing only when a run needs one.
    std::unique_ptr<psi::Pictures> pictures;
    if (psi::Pictures::Available()) {
        options.report = [&pictures, program](const psi::FinishedRun& run, const psi::RunAnalysis& a,
                                              const std::string& label) {
            if (!pictures)
                pictures = std::make_unique<psi::Pictures>(program);
            return pictures->runReport(run, a, label);
        };
    }
    options.notice = [](const std::string& note) {
        std::fprintf(stderr, "psi3-analyze: %s\n", Printable(note).c_str());
    };
    try {
        for (const psi::bids::Exported& e : psi::bids::Export(files, options))
            psi::cli::Print("%s: %s %s\n", Printable(e.file).c_str(),
                            e.added ? "added as" : "already in the dataset as", Printable(e.target).c_str());
        flushOutput();
        return 0;
    } catch (const psi::bids::ExportError& e) {
        for (const std::string& message : e.messages())
            std::fprintf(stderr, "psi3-analyze: %s\n", Printable(message).c_str());
        return e.status();
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A write beyond the file size limit fails with a message instead of
    // ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    // Stopped by a signal, the program leaves no temporary file behind.
    psi::RemoveTemporariesOnSignal();
    // CLI11 reads which options and files are given; the level is read
    // below, as a plain decimal number.  --help prints kUsage, the text the
    // manual page is made from.
    CLI::App cli;
    cli.set_help_flag("-h,--help");
    cli.set_version_flag("--version", "psi3-analyze (psi3) " PSI3_VERSION)->disable_flag_override();
    // An option given twice: the last one counts.
    cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::vector<std::string> files;
    std::string plotPath;
    std::string reportPath;
    std::string levelText;
    CLI::Option* csvFlag = cli.add_flag("--csv")->disable_flag_override();
    CLI::Option* partialFlag = cli.add_flag("--partial")->disable_flag_override();
    CLI::Option* trialsFlag = cli.add_flag("--trials")->disable_flag_override()->excludes(csvFlag);
    CLI::Option* levelOption = cli.add_option("--level", levelText);
    CLI::Option* plotOption = cli.add_option("--plot", plotPath);
    std::string procedurePath;
    CLI::Option* procedureOption = cli.add_option("--procedure", procedurePath);
    CLI::Option* reportOption = cli.add_option("--report", reportPath);
    std::string bidsRoot;
    std::string authors;
    std::string participant;
    std::string license;
    std::string participantsFile;
    CLI::Option* bidsOption = cli.add_option("--bids", bidsRoot)
                                  ->excludes(csvFlag)
                                  ->excludes(trialsFlag)
                                  ->excludes(levelOption)
                                  ->excludes(plotOption)
                                  ->excludes(reportOption)
                                  ->excludes(partialFlag)
                                  ->excludes(procedureOption);
    cli.add_option("--authors", authors)->needs(bidsOption);
    CLI::Option* participantOption = cli.add_option("--participant", participant)->needs(bidsOption);
    CLI::Option* licenseOption = cli.add_option("--license", license)->needs(bidsOption);
    CLI::Option* participantsOption = cli.add_option("--participants", participantsFile)->needs(bidsOption);
    cli.add_option("files", files);
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        psi::cli::Print("%s", kUsage);
        flushOutput();
        return 0;
    } catch (const CLI::CallForVersion& e) {
        psi::cli::Print("%s\n", e.what());
        flushOutput();
        return 0;
    } catch (const CLI::ParseError& e) {
        const psi::cli::UsageError u = psi::cli::DescribeParseError(cli, e);
        if (u.kind == psi::cli::UsageError::Kind::MissingValue && u.option == "--level")
            usageError("--level needs a number");
        if (u.kind == psi::cli::UsageError::Kind::MissingValue && u.option == "--bids")
            usageError("--bids needs a folder");
        if (u.kind == psi::cli::UsageError::Kind::MissingValue && u.option == "--authors")
            usageError("--authors needs names");
        if (u.kind == psi::cli::UsageError::Kind::MissingValue && u.option == "--participant")
            usageError("--participant needs a label");
        if (u.kind == psi::cli::UsageError::Kind::MissingValue && u.option == "--procedure")
            usageError("--procedure needs a file name");
        if (u.kind == psi::cli::UsageError::Kind::MissingValue && u.option == "--license")
            usageError("--license needs a license identifier");
        if (u.kind == psi::cli::UsageError::Kind::MissingValue)  // --plot, --report
            usageError(u.option + " needs a file name");
        usageError(u.text);
    }
    if (plotOption->count() && plotPath.empty())
        usageError("--plot needs a file name");
    if (reportOption->count() && reportPath.empty())
        usageError("--report needs a file name");
    if (bidsOption->count()) {
        if (bidsRoot.empty())
            usageError("--bids needs a folder");
        if (participantOption->count() && participant.empty())
            usageError("--participant needs a label");
        if (licenseOption->count() && license.empty())
            usageError("--license needs a license identifier");
        if (participantsOption->count() && participantsFile.empty())
            usageError("--participants needs a file name");
        if (files.empty())
            usageError("no trial data file given");
        psi::bids::Options options;
        options.root = bidsRoot;
        options.authors = psi::bids::SplitAuthors(authors);
        options.participant = participant;
        options.license = license;
        options.participantsFile = participantsFile;
        return exportBids(std::move(options), files, argv[0]);
    }
    double level = double(psi::kDefaultLevel);
    if (levelOption->count()) {
        const std::optional<double> l = psi::ParseLevel(levelText);
        if (!l)
            usageError("--level must be a number within 0.5..0.999, got '" + Printable(levelText) + "'");
        level = *l;
    }
    const Format format = csvFlag->count() ? Format::Csv : trialsFlag->count() ? Format::Trials : Format::Text;
    if (files.empty())
        usageError("no results file given");
    std::unique_ptr<psi::Pictures> pictures;
    if (!plotPath.empty()) {
        if (!psi::Pictures::Available())
            usageError("--plot needs psi3-analyze built with the GUI (PSI_GUI=ON)");
        if (files.size() != 1)
            usageError("--plot draws the plot of one file; give exactly one");
        checkPlotTarget(plotPath, files);
        pictures = std::make_unique<psi::Pictures>(argv[0]);
    }
    if (!reportPath.empty()) {
        if (!psi::Pictures::Available())
            usageError("--report needs psi3-analyze built with the GUI (PSI_GUI=ON)");
        checkPlotTarget(reportPath, files, "--report");
        if (!pictures)
            pictures = std::make_unique<psi::Pictures>(argv[0]);
    }

    // The procedure every run is analysed under, and how the outputs name it.
    std::optional<psi::Procedure> procedure;
    std::string procedureLine, procedureColumns;
    if (procedureOption->count()) {
        if (procedurePath.empty())
            usageError("--procedure needs a file name");
        try {
            procedure = psi::ReadProcedureFile(procedurePath);
        } catch (const psi::ProcedureError& e) {
            std::fprintf(stderr, "psi3-analyze: %s\n", Printable(e.what()).c_str());
            return 2;
        }
        const std::string hash = psi::ProcedureSha256(*procedure);
        procedureLine = "analysed under the procedure " + Printable(procedure->name) + " (SHA-256 " + hash + ")\n";
        procedureColumns = "," + psi::CsvField(procedure->name) + "," + hash;
    }
    // --csv rows end with the procedure's columns when one is given.
    auto withProcedure = [&](std::string line, const std::string& columns) {
        if (!procedure)
            return line;
        line.insert(line.size() - 1, columns);
        return line;
    };

    const bool partial = partialFlag->count() > 0;
    // The lapse rate's columns when the procedure estimates it.
    const bool lapseColumns = procedure && procedure->lapseGrid;
    if (format == Format::Csv)
        psi::cli::Print("%s", withProcedure(psi::EstimatesCsvHeader(partial, lapseColumns), ",Procedure,Procedure_SHA256").c_str());
    else if (format == Format::Trials)
        psi::cli::Print("%s", psi::kTrialsCsvHeader);
    int status = 0;
    for (const std::string& file : files) {
        psi::FinishedRun run;
        std::string refusal;
        try {
            run = psi::ReadFinishedRun(file, false, partial, procedure ? &*procedure : nullptr);
        } catch (const psi::ResultsFileError& e) {
            refusal = e.what();
        } catch (const psi::DataFileError& e) {
            refusal = e.what();
        }
        if (!refusal.empty()) {
            std::fprintf(stderr, "%s\n", Printable(refusal).c_str());
            status = 2;
            continue;
        }
        for (const std::string& note : run.notes)
            std::fprintf(stderr, "psi3-analyze: %s\n", Printable(note).c_str());
        if (format == Format::Trials && plotPath.empty() && reportPath.empty()) {
            psi::cli::Print("%s", psi::TrialsCsvRows(file, run).c_str());
            flushOutput();
            continue;
        }
        try {
            const psi::RunAnalysis a = psi::AnalyzeRun(run, level, !reportPath.empty());
            // Arcminutes when the trial data file's session records the
            // display; results files never do, and say nothing about it.
            if (format != Format::Trials && !a.arcmin && run.trialData)
                std::fprintf(stderr, "psi3-analyze: %s: no arcminutes: %s\n", Printable(file).c_str(),
                             run.recorded.noArcmin.c_str());
            if (format == Format::Csv) {
                psi::cli::Print("%s", withProcedure(psi::EstimatesCsvRow(file, a, level, partial, lapseColumns), procedureColumns).c_str());
            } else if (format == Format::Trials) {
                psi::cli::Print("%s", psi::TrialsCsvRows(file, run).c_str());
            } else {
                if (files.size() > 1)
                    psi::cli::Print("==> %s <==\n", Printable(file).c_str());
                psi::cli::Print("%s", procedureLine.c_str());
                // Which model: always under --procedure, else for a run
                // whose own procedure models lapses or chooses by a marginal.
                const psi::Design design = run.design();
                if (procedure || design.general() || design.lapse != 0)
                    psi::cli::Print("model: %s\n", psi::ModelText(design).c_str());
                psi::cli::Print("%s", psi::EstimatesText(a, psi::SummaryPlotText(a.est, static_cast<int>(run.procedure.standard), psi::LengthUnitWord(run.procedure)), level).c_str());
            }
            if (!reportPath.empty())
                pictures->addReportRun(run, a);
            flushOutput();
            if (!plotPath.empty()) {
                if (const std::optional<std::string> problem = pictures->writePlot(plotPath, run, a.est)) {
                    std::fprintf(stderr, "psi3-analyze: %s\n", problem->c_str());
                    status = 1;
                }
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "psi3-analyze: %s: %s\n", Printable(file).c_str(), e.what());
            status = 1;
        }
    }
    if (!reportPath.empty()) {
        if (!pictures->hasReportRuns()) {
            std::fprintf(stderr, "psi3-analyze: no run could be read; no report written\n");
            status = status ? status : 1;
        } else if (const std::optional<std::string> problem = pictures->writeReport(reportPath)) {
            std::fprintf(stderr, "psi3-analyze: %s\n", problem->c_str());
            status = 1;
        }
    }
    return status;
}
