// psi3-simulate: the two-series experiment against a simulated observer,
// without windows.  One run prints each trial and the final estimates;
// --runs N repeats it over N seeds on all cores and prints a table of bias
// and spread of the estimates and of how often their credible intervals hold
// the truth (optionally one CSV row per run, written as the runs finish);
// --summarize prints the same table from such CSV files, so a study split
// over several machines gives the table of one; --results FILE writes the
// run's results file with the program's own writer.  --lapse lets the
// observer press a random button now and then.
#include "apps/cli/cli.h"
#include "engine/final.h"
#include "engine/intervals.h"
#include "formats/resultsformat.h"
#include "formats/text.h"
#include "generated/version.h"
#include "io/safewrite.h"
#include "io/target.h"
#include "session/series.h"
#include "session/session.h"
#include "session/simdata.h"
#include "study/runcsv.h"
#include "study/study.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using psi::Printable;

const char* const kUsage =
    "Usage: psi3-simulate [--procedure FILE] [--mean M] [--sigma S] [--criterion C] [--lapse P] [--seed N]\n"
    "                     [--results FILE | --runs N [--threads T] [--csv FILE] [--level L]]\n"
    "                     [--trial-data DIR [--session LABEL] [--screen-width-px N]\n"
    "                      [--screen-width-mm W] [--viewing-distance-cm D]]\n"
    "       psi3-simulate --summarize RUNS.csv...\n"
    "\n"
    "Runs the two interleaved series of 40 trials against a simulated observer\n"
    "with true parameters M, S, C in pixels (off-grid values allowed; defaults\n"
    "200, 4, 3) and prints each trial and the final estimates.  M lies within\n"
    "-1e6..1e6, S within 1e-6..1e6 and C within 0..1e6.  The same seed N\n"
    "(default 1) gives the same run.  With --lapse P (0 <= P < 1, default 0)\n"
    "the observer presses one of the three buttons at random on a share P of\n"
    "the trials, which the engine does not model.\n"
    "\n"
    "  --procedure FILE  run the procedure of FILE (a psi3 procedure file)\n"
    "                  instead of the default experiment: its grid, its\n"
    "                  comparisons, its trials and its stopping rule (the\n"
    "                  observer's M, S and C are then in the procedure's unit;\n"
    "                  its seed is not used: --seed gives the runs' seeds).\n"
    "                  With a stopping rule a run may end early; one run then\n"
    "                  says after how many trials and why, and --runs adds the\n"
    "                  trials used (mean, SD, min, max) to its table.  --results\n"
    "                  and --trial-data are for the default's series, stimuli\n"
    "                  and grid only\n"
    "  --results FILE  also write the run's results file, as the program does\n"
    "  --runs N        run N experiments, with the seeds N, N+1, ..., N+runs-1\n"
    "                  of --seed, and print, for Mean, Sigma, JND and Criterion,\n"
    "                  the true value, the mean estimate, bias, standard\n"
    "                  deviation, RMSE and coverage: the percentage of runs\n"
    "                  whose credible interval holds the true value\n"
    "  --level L       with --runs: level of the intervals, within 0.5..0.999\n"
    "                  (default 0.95)\n"
    "  --threads T     with --runs: worker threads (default: one per core); the\n"
    "                  table is the same for any number\n"
    "  --csv FILE      with --runs: write one CSV row per run (seed, true values,\n"
    "                  the four estimates, lapse rate, level, the SD and\n"
    "                  interval of each estimate) as the runs finish, to a\n"
    "                  temporary file that becomes FILE when the study is done\n"
    "  --trial-data DIR  also write each run as the program writes a\n"
    "                    finished session: trial data file, session file and\n"
    "                    column description in the folder DIR (which must\n"
    "                    exist), with the participant label sim and the seed\n"
    "                    (sim42) and the true observer; response_ms is 0,\n"
    "                    standard_ms and comparison_ms 2000, answer n comes\n"
    "                    n*6 s after the start\n"
    "  --session LABEL  with --trial-data: the session label (letters, digits)\n"
    "  --screen-width-px N  with --trial-data: the screen's width in pixels\n"
    "  --screen-width-mm W  with --trial-data: the screen's width in millimetres\n"
    "  --viewing-distance-cm D  with --trial-data: the viewing distance in\n"
    "                           centimetres; each of the three within\n"
    "                           1..100000, and without all three the visual\n"
    "                           angle is unknown and x_arcmin stays empty\n"
    "  --summarize     print the table of --runs from the CSV files of one or\n"
    "                  more studies of the same observer; each seed may appear\n"
    "                  only once\n";

[[noreturn]] void usageError(const std::string& message)
{
    psi::cli::ExitWithUsageError("psi3-simulate", message);
}

// Input that is not what it should be: the same status as a bad option.
[[noreturn]] void refuse(const std::string& message)
{
    std::fprintf(stderr, "psi3-simulate: %s\n", message.c_str());
    std::exit(2);
}

[[noreturn]] void fatal(const std::string& message)
{
    std::fprintf(stderr, "psi3-simulate: %s\n", message.c_str());
    std::exit(1);
}

// The observers the model can compute with: beyond these bounds the answer
// probabilities are 0 or 1 at every comparison length anyway, and far beyond
// them the model's arithmetic overflows.
constexpr psi::Real kMaxPixels = 1e6L;
constexpr psi::Real kMinSigma = 1e-6L;
// The display of --trial-data: screen width in pixels, millimetres, and the
// viewing distance in centimetres, each at least 1 and at most this.
constexpr std::uint64_t kMaxScreenValue = 100000;

struct Options {
    psi::Observer obs{200.0L, 4.0L, 3.0L};
    std::optional<psi::Procedure> procedure;  // --procedure
    std::uint64_t seed = 1;
    std::string resultsFile;
    std::string csvFile;
    std::uint64_t runs = 0;  // 0: one run with trial lines
    unsigned threads = 0;    // 0: one per core
    double level = double(psi::kDefaultLevel);
    std::vector<std::string> summarize;
    // --trial-data: each run also as a trial data file in this folder
    std::string trialDataDir;
    std::string sessionLabel;
    psi::DisplayGeometry geometry;  // unknown unless given
};

// Help and version go to standard output; a failed write is an error.
[[noreturn]] void printAndExit(const char* text)
{
    psi::cli::Print("%s", text);
    std::string reason;
    if (!psi::cli::FlushChecked(stdout, reason))
        fatal("standard output: " + reason);
    std::exit(0);
}

Options parseOptions(int argc, char** argv)
{
    // CLI11 reads which options are given and what they exclude or need;
    // their values are read below, as plain decimal numbers.  --help prints
    // kUsage, the text the manual page is made from.
    CLI::App app;
    app.set_help_flag("-h,--help");
    app.set_version_flag("--version", "psi3-simulate (psi3) " PSI3_VERSION)->disable_flag_override();
    // An option given twice: the last one counts.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::string mean, sigma, criterion, lapse, level, seed, runs, threads;
    Options o;
    std::vector<std::string> csvFiles;
    // --summarize first: its refusal of other options is checked first.
    CLI::Option* summarize = app.add_flag("--summarize")->disable_flag_override();
    std::string procedureFile;
    CLI::Option* procedureOption = app.add_option("--procedure", procedureFile);
    CLI::Option* meanOption = app.add_option("--mean", mean);
    CLI::Option* sigmaOption = app.add_option("--sigma", sigma);
    CLI::Option* criterionOption = app.add_option("--criterion", criterion);
    CLI::Option* lapseOption = app.add_option("--lapse", lapse);
    CLI::Option* seedOption = app.add_option("--seed", seed);
    CLI::Option* resultsOption = app.add_option("--results", o.resultsFile);
    CLI::Option* runsOption = app.add_option("--runs", runs)->excludes(resultsOption);
    CLI::Option* threadsOption = app.add_option("--threads", threads)->needs(runsOption);
    CLI::Option* csvOption = app.add_option("--csv", o.csvFile)->needs(runsOption);
    CLI::Option* levelOption = app.add_option("--level", level)->needs(runsOption);
    std::string widthPx, widthMm, distanceCm;
    CLI::Option* trialDataOption = app.add_option("--trial-data", o.trialDataDir);
    CLI::Option* sessionOption = app.add_option("--session", o.sessionLabel)->needs(trialDataOption);
    CLI::Option* widthPxOption = app.add_option("--screen-width-px", widthPx)->needs(trialDataOption);
    CLI::Option* widthMmOption = app.add_option("--screen-width-mm", widthMm)->needs(trialDataOption);
    CLI::Option* distanceOption = app.add_option("--viewing-distance-cm", distanceCm)->needs(trialDataOption);
    for (CLI::Option* option : {procedureOption, meanOption, sigmaOption, criterionOption, lapseOption, seedOption, resultsOption,
                                runsOption, threadsOption, csvOption, levelOption, trialDataOption, sessionOption,
                                widthPxOption, widthMmOption, distanceOption})
        summarize->excludes(option);
    app.add_option("files", csvFiles);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        printAndExit(kUsage);
    } catch (const CLI::CallForVersion& e) {
        printAndExit((std::string(e.what()) + "\n").c_str());
    } catch (const CLI::ParseError& e) {
        const psi::cli::UsageError u = psi::cli::DescribeParseError(app, e);
        if (u.kind == psi::cli::UsageError::Kind::Excluded && u.option == "--summarize")
            usageError("--summarize takes only CSV files, no other options");
        if (u.kind == psi::cli::UsageError::Kind::Excluded)  // --results and --runs
            usageError("--results writes the file of one run; it cannot go with --runs");
        usageError(u.text);
    }
    if (summarize->count()) {
        if (csvFiles.empty())
            usageError("--summarize needs at least one CSV file");
        o.summarize = csvFiles;
        return o;
    }
    if (!csvFiles.empty())
        usageError("unexpected argument '" + Printable(csvFiles.front()) + "'");

    auto real = [](const std::string& opt, const std::string& value, psi::Real low, psi::Real high,
                   const char* range) {
        const std::optional<long double> v = psi::ParseReal(value);
        if (!v)
            usageError(opt + " needs a number, got '" + Printable(value) + "'");
        if (!(*v >= low && *v <= high))
            usageError(opt + " must lie within " + range + ", got '" + Printable(value) + "'");
        return *v;
    };
    auto count = [](const std::string& opt, const std::string& value, std::uint64_t low, std::uint64_t high) {
        const std::optional<std::uint64_t> v = psi::ParseCount(value);
        if (!v)
            usageError(opt + " needs a whole number of digits only, got '" + Printable(value) + "'");
        if (*v < low || *v > high)
            usageError(opt + " must be between " + std::to_string(low) + " and " + std::to_string(high)
                       + ", got '" + Printable(value) + "'");
        return *v;
    };
    if (procedureOption->count()) {
        if (procedureFile.empty())
            usageError("--procedure needs a file name");
        try {
            o.procedure = psi::ReadProcedureFile(procedureFile);
        } catch (const psi::ProcedureError& e) {
            refuse(Printable(e.what()));
        }
        if (o.procedure->seriesCount != 2)
            refuse(Printable(procedureFile) + ": /series/count: this version of psi3 runs two series");
        if (resultsOption->count() || trialDataOption->count()) {
            // A simulated run draws nothing: no display turns its angles
            // into pixels.
            if (o.procedure->unit == psi::Procedure::Unit::Arcmin)
                refuse(Printable(procedureFile) + ": --results and --trial-data: /stimulus/unit: this version of "
                                                  "psi3 runs lengths in pixels (\"px\") only");
            if (const auto problem = psi::ProcedureNotRunnable(*o.procedure))
                refuse(Printable(procedureFile) + ": --results and --trial-data: " + *problem);
        }
    }
    if (meanOption->count())
        o.obs.mean = real("--mean", mean, -kMaxPixels, kMaxPixels, "-1e6..1e6 pixels");
    if (sigmaOption->count())
        o.obs.sigma = real("--sigma", sigma, kMinSigma, kMaxPixels, "1e-6..1e6 pixels");
    if (criterionOption->count())
        o.obs.crtrn = real("--criterion", criterion, 0.0L, kMaxPixels, "0..1e6 pixels");
    if (lapseOption->count()) {
        const std::optional<long double> v = psi::ParseReal(lapse);
        if (!v)
            usageError("--lapse needs a number, got '" + Printable(lapse) + "'");
        if (!(*v >= 0 && *v < 1))
            usageError("--lapse must lie within 0 <= P < 1, got '" + Printable(lapse) + "'");
        o.obs.lapse = *v;
    }
    if (seedOption->count())
        o.seed = count("--seed", seed, 0, UINT64_MAX);
    if (runsOption->count())
        o.runs = count("--runs", runs, 1, UINT64_MAX);
    if (threadsOption->count())
        o.threads = static_cast<unsigned>(count("--threads", threads, 1, 256));
    if (levelOption->count()) {
        const std::optional<double> v = psi::ParseLevel(level);
        if (!v)
            usageError("--level must be a number within 0.5..0.999, got '" + Printable(level) + "'");
        o.level = *v;
    }
    if (resultsOption->count() && o.resultsFile.empty())
        usageError("--results needs a file name");
    if (csvOption->count() && o.csvFile.empty())
        usageError("--csv needs a file name");
    if (trialDataOption->count() && o.trialDataDir.empty())
        usageError("--trial-data needs a folder name");
    if (sessionOption->count())
        if (const std::optional<std::string> problem = psi::LabelProblem(o.sessionLabel))
            usageError("--session '" + Printable(o.sessionLabel) + "' is not a label: " + *problem);
    if (widthPxOption->count())
        o.geometry.widthPx = static_cast<int>(count("--screen-width-px", widthPx, 1, kMaxScreenValue));
    if (widthMmOption->count())
        o.geometry.widthMm =
            double(real("--screen-width-mm", widthMm, 1.0L, psi::Real(kMaxScreenValue), "1..100000 mm"));
    if (distanceOption->count())
        o.geometry.viewingDistanceCm =
            double(real("--viewing-distance-cm", distanceCm, 1.0L, psi::Real(kMaxScreenValue), "1..100000 cm"));
    if (o.runs && o.runs - 1 > UINT64_MAX - o.seed)
        usageError("the seeds " + std::to_string(o.seed) + ".." + std::to_string(o.seed)
                   + "+" + std::to_string(o.runs - 1) + " go beyond " + std::to_string(UINT64_MAX));
    return o;
}

// An output given by `option` that names a link, or something that is not
// of the kind written, is refused (status 2) before anything runs; `other`
// is the message for the latter, given what is there.
void checkOutputTarget(const char* option, const std::string& path, psi::io::OutputKind kind,
                       const std::function<std::string(const std::string&)>& other)
{
    if (const auto problem = psi::io::OutputTargetProblem(path, kind))
        refuse(problem->link ? std::string(option) + " \"" + Printable(path) + "\" is " + psi::io::kLinkRefusal
                             : other(problem->what));
}

// Whether a save to `path` can succeed, checked before a long run: the
// target is a regular file or missing (checkOutputTarget), and its folder
// takes new files (the save writes a temporary file there and renames it).
bool canWrite(const std::string& path, std::string& reason)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno != ENOENT) {
        reason = std::strerror(errno);
        return false;
    }
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    errno = 0;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(dir.c_str(), W_OK | X_OK) != 0) {
        reason = std::strerror(errno ? errno : ENOTDIR);
        return false;
    }
    return true;
}

void finishOutput()
{
    std::string reason;
    if (!psi::cli::FlushChecked(stdout, reason))
        fatal("standard output: " + reason);
}

// The folder of --trial-data is checked before the first run, as the
// program checks its data folder: it must exist and take new files.
void checkTrialDataFolder(const Options& o)
{
    if (o.trialDataDir.empty())
        return;
    const std::string name = "\"" + Printable(o.trialDataDir) + "\"";
    checkOutputTarget("--trial-data", o.trialDataDir, psi::io::OutputKind::Folder,
                      [&](const std::string&) { return "--trial-data " + name + " is not a folder"; });
    struct stat st {};
    if (::stat(o.trialDataDir.c_str(), &st) != 0)
        fatal("cannot write trial data to " + name + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        refuse("--trial-data " + name + " is not a folder");
    if (const std::optional<std::string> problem = psi::DataFolderProblem(o.trialDataDir))
        fatal("cannot write trial data to " + name + ": " + *problem);
    // What an earlier run killed while writing its files left there.
    for (const std::string& note : psi::RecoverWholeSessions(o.trialDataDir))
        std::fprintf(stderr, "psi3-simulate: %s\n", Printable(note).c_str());
}

psi::SimulatedDataTarget trialDataTarget(const Options& o)
{
    return {o.trialDataDir, o.sessionLabel, o.geometry};
}

int singleRun(const Options& o)
{
    std::string reason;
    if (!o.resultsFile.empty())
        checkOutputTarget("--results", o.resultsFile, psi::io::OutputKind::File, [&](const std::string&) {
            return "cannot write the results to \"" + Printable(o.resultsFile) + "\": it is not a regular file";
        });
    if (!o.resultsFile.empty() && !canWrite(o.resultsFile, reason))
        fatal("cannot write the results to \"" + Printable(o.resultsFile) + "\": " + reason);
    checkTrialDataFolder(o);
    const std::time_t start = std::time(nullptr);
    std::vector<psi::AnsweredTrial> answers;
    const psi::SimulationPlan plan = o.procedure ? psi::PlanOf(*o.procedure) : psi::SimulationPlan{};
    const psi::SimulationResult run = psi::RunSimulation(
        o.obs, o.seed,
        [&answers](int t, int series, int record, int ix, int ir) {
            psi::cli::Print("trial %d series %d record %d ix %d ir %d\n", t, series, record, ix, ir);
            answers.push_back({t, series, record, ix, ir});
        },
        true, plan);
    if (plan.stop)
        psi::cli::Print("ended %s\n",
                        psi::EndText(plan.stop, run.ended, run.answered, plan.design.trials(), run.intervalWidth).c_str());
    const psi::TFinalEstimates est = psi::ComputeFinalEstimates(*run.psi1, *run.psi2);
    psi::cli::Print("EstMean %s\nEstSigma %s\nEstJND %s\nEstCrtrn %s\n", psi::ExactReal(est.EstMean).c_str(),
                    psi::ExactReal(est.EstSigma).c_str(), psi::ExactReal(est.EstJND).c_str(),
                    psi::ExactReal(est.EstCrtrn).c_str());
    const bool printed = psi::cli::FlushChecked(stdout, reason);
    int status = 0;
    if (!printed) {
        std::fprintf(stderr, "psi3-simulate: standard output: %s\n", reason.c_str());
        status = 1;
    }
    if (!o.resultsFile.empty()) {
        const std::string content =
            psi::FormatResultsText(psi::seriesRecords(*run.psi1), psi::seriesRecords(*run.psi2),
                                   psi::LocaleDecimalSeparator(), plan.design);
        std::string error;
        if (!psi::WriteResultsFile(o.resultsFile, content, &error, psi::Links::Refuse)) {
            std::fprintf(stderr, "psi3-simulate: %s\n", Printable(error).c_str());
            status = 1;
        }
    }
    if (!o.trialDataDir.empty()) {
        try {
            psi::WriteSimulatedRun(trialDataTarget(o), o.obs, o.seed, run.order, answers, start, plan.procedure,
                                   run.ended == psi::EndReason::IntervalReached ? run.answered : 0);
        } catch (const psi::DataFileError& e) {
            std::fprintf(stderr, "psi3-simulate: %s\n", Printable(e.what()).c_str());
            status = 1;
        }
    }
    return status;
}

// The progress of a study on a terminal: a bar of 40 characters.
class ProgressBar : public psi::StudyProgress {
public:
    void show(std::uint64_t done, std::uint64_t runs) override
    {
        const int filled = static_cast<int>(40.0 * double(done) / double(runs));
        std::fprintf(stderr, "\r[%-40s] %llu/%llu", std::string(std::size_t(filled), '#').c_str(),
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(runs));
        std::fflush(stderr);
    }
    void clear() override { std::fprintf(stderr, "\r%60s\r", ""); }
};

int study(const Options& o)
{
    checkTrialDataFolder(o);
    if (!o.csvFile.empty())
        checkOutputTarget("--csv", o.csvFile, psi::io::OutputKind::File, [&](const std::string& what) {
            return "--csv \"" + Printable(o.csvFile) + "\" is " + what + ", not a regular file";
        });
    psi::StudySetup setup;
    setup.obs = o.obs;
    setup.firstSeed = o.seed;
    setup.runs = o.runs;
    setup.threads = o.threads;
    setup.level = o.level;
    setup.csvFile = o.csvFile;
    if (o.procedure)
        setup.plan = psi::PlanOf(*o.procedure);
    if (!o.trialDataDir.empty())
        setup.trialData = trialDataTarget(o);
    ProgressBar bar;
    const psi::StudyOutcome outcome = psi::RunStudy(setup, isatty(STDERR_FILENO) ? &bar : nullptr);
    psi::cli::Print("%s", outcome.table.text().c_str());
    finishOutput();
    std::fprintf(stderr, "%llu runs in %.1f s on %u threads\n", static_cast<unsigned long long>(o.runs),
                 outcome.seconds, outcome.threads);
    return 0;
}

int summarize(const Options& o)
{
    const psi::StudyTable table = psi::SummarizeRunCsv(o.summarize, [](const std::string& note) {
        std::fprintf(stderr, "psi3-simulate: %s\n", note.c_str());
    });
    psi::cli::Print("%s", table.text().c_str());
    finishOutput();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A write beyond the file size limit fails with a message instead of
    // ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    // Stopped by a signal, the program leaves no temporary file behind (an
    // interrupted study's CSV).
    psi::RemoveTemporariesOnSignal();
    const Options o = parseOptions(argc, argv);
    try {
        if (!o.summarize.empty())
            return summarize(o);
        return o.runs ? study(o) : singleRun(o);
    } catch (const psi::StudyError& e) {
        std::fprintf(stderr, "psi3-simulate: %s\n", e.what());
        return e.status();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "psi3-simulate: %s\n", e.what());
        return 1;
    }
}
