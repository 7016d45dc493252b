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
#include "generated/version.h"
#include "engine/final.h"
#include "engine/intervals.h"
#include "model/model.h"
#include "formats/resultsformat.h"
#include "io/safewrite.h"
#include "session/series.h"
#include "session/simdata.h"
#include "apps/cli/spread.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using psi::cli::Printable;

const char* const kUsage =
    "Usage: psi3-simulate [--mean M] [--sigma S] [--criterion C] [--lapse P] [--seed N]\n"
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
    for (CLI::Option* option : {meanOption, sigmaOption, criterionOption, lapseOption, seedOption, resultsOption,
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
        const std::optional<long double> v = psi::cli::ParseReal(value);
        if (!v)
            usageError(opt + " needs a number, got '" + Printable(value) + "'");
        if (!(*v >= low && *v <= high))
            usageError(opt + " must lie within " + range + ", got '" + Printable(value) + "'");
        return *v;
    };
    auto count = [](const std::string& opt, const std::string& value, std::uint64_t low, std::uint64_t high) {
        const std::optional<std::uint64_t> v = psi::cli::ParseCount(value);
        if (!v)
            usageError(opt + " needs a whole number of digits only, got '" + Printable(value) + "'");
        if (*v < low || *v > high)
            usageError(opt + " must be between " + std::to_string(low) + " and " + std::to_string(high)
                       + ", got '" + Printable(value) + "'");
        return *v;
    };
    if (meanOption->count())
        o.obs.mean = real("--mean", mean, -kMaxPixels, kMaxPixels, "-1e6..1e6 pixels");
    if (sigmaOption->count())
        o.obs.sigma = real("--sigma", sigma, kMinSigma, kMaxPixels, "1e-6..1e6 pixels");
    if (criterionOption->count())
        o.obs.crtrn = real("--criterion", criterion, 0.0L, kMaxPixels, "0..1e6 pixels");
    if (lapseOption->count()) {
        const std::optional<long double> v = psi::cli::ParseReal(lapse);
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
        const std::optional<double> v = psi::cli::ParseLevel(level);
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

// Whether a save to `path` can succeed, checked before a long run: the
// target is a regular file or missing, and its folder takes new files (the
// save writes a temporary file there and renames it).
bool canWrite(std::string path, std::string& reason)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            reason = "it is not a regular file";
            return false;
        }
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            path = real;
            std::free(real);
        }
    } else if (errno != ENOENT) {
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
    struct stat st {};
    if (::stat(o.trialDataDir.c_str(), &st) != 0)
        fatal("cannot write trial data to " + name + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        refuse("--trial-data " + name + " is not a folder");
    if (const std::optional<std::string> problem = psi::DataFolderProblem(o.trialDataDir))
        fatal("cannot write trial data to " + name + ": " + *problem);
}

psi::SimulatedDataTarget trialDataTarget(const Options& o)
{
    return {o.trialDataDir, o.sessionLabel, o.geometry};
}

int singleRun(const Options& o)
{
    std::string reason;
    if (!o.resultsFile.empty() && !canWrite(o.resultsFile, reason))
        fatal("cannot write the results to \"" + Printable(o.resultsFile) + "\": " + reason);
    checkTrialDataFolder(o);
    const std::time_t start = std::time(nullptr);
    std::vector<psi::AnsweredTrial> answers;
    const psi::SimulationResult run =
        psi::RunSimulation(o.obs, o.seed, [&answers](int t, int series, int record, int ix, int ir) {
            psi::cli::Print("trial %d series %d record %d ix %d ir %d\n", t, series, record, ix, ir);
            answers.push_back({t, series, record, ix, ir});
        });
    const psi::TFinalEstimates est = psi::ComputeFinalEstimates(*run.psi1, *run.psi2);
    psi::cli::Print("EstMean %s\nEstSigma %s\nEstJND %s\nEstCrtrn %s\n", psi::cli::ExactReal(est.EstMean).c_str(),
                    psi::cli::ExactReal(est.EstSigma).c_str(), psi::cli::ExactReal(est.EstJND).c_str(),
                    psi::cli::ExactReal(est.EstCrtrn).c_str());
    const bool printed = psi::cli::FlushChecked(stdout, reason);
    int status = 0;
    if (!printed) {
        std::fprintf(stderr, "psi3-simulate: standard output: %s\n", reason.c_str());
        status = 1;
    }
    if (!o.resultsFile.empty()) {
        const std::string content = psi::FormatResultsText(
            psi::seriesRecords(*run.psi1), psi::seriesRecords(*run.psi2), psi::LocaleDecimalSeparator());
        std::string error;
        if (!psi::WriteResultsFile(o.resultsFile, content, &error)) {
            std::fprintf(stderr, "psi3-simulate: %s\n", Printable(error).c_str());
            status = 1;
        }
    }
    if (!o.trialDataDir.empty()) {
        try {
            psi::WriteSimulatedRun(trialDataTarget(o), o.obs, o.seed, run.order, answers, start);
        } catch (const psi::DataFileError& e) {
            std::fprintf(stderr, "psi3-simulate: %s\n", Printable(e.what()).c_str());
            status = 1;
        }
    }
    return status;
}

// One run of a study: its seed, the four estimates and their posterior SD
// and credible interval.
struct RunRow {
    std::uint64_t seed = 0;
    psi::Real est[4] = {};
    psi::Real sd[4] = {}, lo[4] = {}, hi[4] = {};
};

// The run of one seed of a study.
RunRow simulateRun(const Options& o, std::uint64_t seed)
{
    RunRow row;
    row.seed = seed;
    const std::time_t start = std::time(nullptr);
    std::vector<psi::AnsweredTrial> answers;
    psi::TrialCallback collect;
    if (!o.trialDataDir.empty())
        collect = [&answers](int t, int series, int record, int ix, int ir) {
            answers.push_back({t, series, record, ix, ir});
        };
    const psi::SimulationResult run = psi::RunSimulation(o.obs, seed, collect, false);
    if (!o.trialDataDir.empty())
        psi::WriteSimulatedRun(trialDataTarget(o), o.obs, seed, run.order, answers, start);
    const psi::TFinalEstimates e = psi::ComputeFinalEstimates(*run.psi1, *run.psi2);
    const psi::TIntervals r = psi::ComputeIntervals(e.Marg, o.level);
    const psi::Real est[4] = {e.EstMean, e.EstSigma, e.EstJND, e.EstCrtrn};
    const psi::TSpread* spread[4] = {&r.Mean, &r.Sigma, &r.JND, &r.Crtrn};
    for (int c = 0; c < 4; ++c) {
        row.est[c] = est[c];
        row.sd[c] = spread[c]->sd;
        row.lo[c] = spread[c]->lo;
        row.hi[c] = spread[c]->hi;
    }
    return row;
}

// The statistics of one estimate over the runs, added in seed order so the
// table does not depend on how the runs were spread over cores or machines.
// Memory does not grow with the number of runs.
struct Column {
    psi::Real truth = 0;
    psi::Real n = 0, sum = 0, sumSqErr = 0;
    psi::Real runMean = 0, m2 = 0;  // for the standard deviation (Welford)
    psi::Real covered = 0;          // runs whose interval holds the truth

    void add(psi::Real v, psi::Real lo, psi::Real hi)
    {
        n += 1;
        if (lo <= truth && truth <= hi)
            covered += 1;
        sum += v;
        sumSqErr += (v - truth) * (v - truth);
        const psi::Real delta = v - runMean;
        runMean += delta / n;
        m2 += delta * (v - runMean);
    }
    void print(const char* name) const
    {
        const psi::Real mean = sum / n;
        const psi::Real sd = n > 1 ? sqrtl(m2 / (n - 1)) : 0.0L;
        psi::cli::Print("%-10s %12.4Lf %12.4Lf %12.4Lf %12.4Lf %12.4Lf %12.1Lf\n", name, truth, mean, mean - truth,
                        sd, sqrtl(sumSqErr / n), 100 * covered / n);
    }
};

struct StudyTable {
    Column columns[4];
    std::uint64_t runs = 0;
    std::string seeds;  // "first..last", with ", " between ranges that have gaps
    std::uint64_t rangeStart = 0, last = 0;

    psi::Real lapse = 0;
    double level = 0;

    StudyTable(const psi::Observer& obs, double intervalLevel) : lapse(obs.lapse), level(intervalLevel)
    {
        columns[0].truth = obs.mean;
        columns[1].truth = obs.sigma;
        columns[2].truth = 0.67449L * obs.sigma;
        columns[3].truth = obs.crtrn;
    }
    // Rows come in increasing seed order.
    void add(const RunRow& row)
    {
        if (runs == 0)
            rangeStart = row.seed;
        else if (row.seed != last + 1) {
            seeds += std::to_string(rangeStart) + ".." + std::to_string(last) + ", ";
            rangeStart = row.seed;
        }
        last = row.seed;
        ++runs;
        for (int c = 0; c < 4; ++c)
            columns[c].add(row.est[c], row.lo[c], row.hi[c]);
    }
    void print() const
    {
        psi::cli::Print("runs %llu seeds %s%llu..%llu\n", static_cast<unsigned long long>(runs), seeds.c_str(),
                    static_cast<unsigned long long>(rangeStart), static_cast<unsigned long long>(last));
        psi::cli::Print("lapse %.6Lg level %s: coverage is the percentage of runs whose interval holds the truth\n",
                        lapse, psi::cli::LevelText(level).c_str());
        psi::cli::Print("%-10s %12s %12s %12s %12s %12s %12s\n", "parameter", "true", "mean", "bias", "sd", "rmse",
                        "coverage");
        const char* names[4] = {"Mean", "Sigma", "JND", "Criterion"};
        for (int c = 0; c < 4; ++c)
            columns[c].print(names[c]);
    }
};

const char* const kCsvHeader =
    "seed,TrueMean,TrueSigma,TrueCrtrn,EstMean,EstSigma,EstJND,EstCrtrn,Lapse,Level,"
    "EstMean_sd,EstMean_lo,EstMean_hi,EstSigma_sd,EstSigma_lo,EstSigma_hi,"
    "EstJND_sd,EstJND_lo,EstJND_hi,EstCrtrn_sd,EstCrtrn_lo,EstCrtrn_hi";
constexpr std::size_t kCsvFields = 22;

// The CSV row of a run, without its line end.
std::string csvRow(const Options& o, const RunRow& row)
{
    std::string line = std::to_string(row.seed);
    for (const psi::Real v : {o.obs.mean, o.obs.sigma, o.obs.crtrn, row.est[0], row.est[1], row.est[2],
                              row.est[3], o.obs.lapse})
        line += ',' + psi::cli::CsvReal(v);
    line += ',' + psi::cli::LevelText(o.level);
    for (int c = 0; c < 4; ++c)
        for (const psi::Real v : {row.sd[c], row.lo[c], row.hi[c]})
            line += ',' + psi::cli::CsvReal(v);
    return line;
}

int study(const Options& o)
{
    // The CSV goes to a temporary file beside its target and is renamed over
    // it when the study is done: an interrupted study leaves the old file as
    // it was and nothing under its name (its finished rows stay in the
    // temporary file).  The temporary file is created, with the header,
    // before the first run: a target that cannot be written stops the study
    // before it costs anything.
    checkTrialDataFolder(o);
    std::optional<psi::SafeFileWriter> csv;
    if (!o.csvFile.empty()) {
        csv.emplace();
        std::string reason;
        const psi::WriteOutcome opened = csv->Open(o.csvFile, &reason);
        if (opened == psi::WriteOutcome::NotRegularFile)
            refuse("--csv \"" + Printable(o.csvFile) + "\" is " + reason + ", not a regular file");
        if (opened != psi::WriteOutcome::Written || !csv->Write(std::string(kCsvHeader) + "\n", &reason)) {
            csv.reset();
            fatal("cannot write \"" + Printable(o.csvFile) + "\": " + reason);
        }
    }
    psi::EnsurePFPsi();
    const std::uint64_t runs = o.runs;
    const unsigned cores = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
    // Runs finish out of order; a finished run waits until all earlier ones
    // are added.  A worker starts no run further than `window` ahead of the
    // table, so the waiting rows stay few.
    const std::uint64_t window = 4ull * cores;
    StudyTable table(o.obs, o.level);
    std::mutex lock;
    std::condition_variable cv;
    std::uint64_t claimed = 0, added = 0;
    std::map<std::uint64_t, RunRow> waiting;
    std::atomic<std::uint64_t> done{0};
    std::atomic<bool> failed{false};
    std::string failure;

    auto fail = [&](const std::string& what) {
        if (!failed)
            failure = what;
        failed = true;
        cv.notify_all();
    };
    auto worker = [&] {
        for (;;) {
            std::unique_lock<std::mutex> hold(lock);
            cv.wait(hold, [&] { return failed || claimed >= runs || claimed < added + window; });
            if (failed || claimed >= runs)
                return;
            const std::uint64_t r = claimed++;
            hold.unlock();

            RunRow row;
            try {
                row = simulateRun(o, o.seed + r);
            } catch (const std::exception& e) {
                hold.lock();
                fail("seed " + std::to_string(o.seed + r) + ": " + e.what());
                return;
            }

            hold.lock();
            if (csv) {
                const std::string line = csvRow(o, row) + '\n';
                std::string reason;
                if (!csv->Write(line, &reason)) {
                    fail("cannot write \"" + Printable(o.csvFile) + "\": " + reason);
                    return;
                }
            }
            waiting.emplace(r, row);
            for (auto it = waiting.begin(); it != waiting.end() && it->first == added;
                 it = waiting.erase(it), ++added)
                table.add(it->second);
            ++done;
            cv.notify_all();
        }
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned c = 0; c < cores; ++c)
        pool.emplace_back(worker);

    const bool bar = isatty(STDERR_FILENO);
    while (bar && done < runs && !failed) {
        const std::uint64_t d = done;
        const int filled = static_cast<int>(40.0 * double(d) / double(runs));
        std::fprintf(stderr, "\r[%-40s] %llu/%llu", std::string(std::size_t(filled), '#').c_str(),
                     static_cast<unsigned long long>(d), static_cast<unsigned long long>(runs));
        std::fflush(stderr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (std::thread& t : pool)
        t.join();
    if (bar)
        std::fprintf(stderr, "\r%60s\r", "");
    std::string reason;
    if (csv && !failed && !csv->Commit(&reason))
        fail("cannot write \"" + Printable(o.csvFile) + "\": " + reason);
    if (failed) {
        csv.reset();
        fatal(failure);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    table.print();
    finishOutput();
    std::fprintf(stderr, "%llu runs in %.1f s on %u threads\n", static_cast<unsigned long long>(runs),
                 seconds, cores);
    return 0;
}

// The limits of a per-run CSV: a row of --csv has at most about 230 bytes,
// and 256 MiB hold well over a million runs (a larger study is split over
// several files).  Anything beyond them is not a per-run CSV, and is refused
// before it is read whole.
constexpr std::size_t kMaxCsvLine = 1024;
constexpr std::uint64_t kMaxCsvBytes = 256ull << 20;

// Reads a file line by line, refusing lines and files beyond the limits.
class CsvLines {
public:
    CsvLines(std::FILE* in, std::string name) : in_(in), name_(std::move(name)) {}

    // The next line without its line end; false at the end of the file or
    // after a last line without its line end (`torn` is then true).  Lines
    // longer than `maxLine` (without the line end) are refused with `what`.
    bool next(std::string& line, std::size_t maxLine, const std::string& what, bool& torn)
    {
        line.clear();
        torn = false;
        for (;;) {
            const int ch = getc_unlocked(in_);
            if (ch == EOF) {
                if (std::ferror(in_))
                    refuse(name_ + ": " + std::strerror(errno));
                torn = !line.empty();
                return false;
            }
            if (++bytes_ > kMaxCsvBytes)
                refuse(name_ + ": more than " + std::to_string(kMaxCsvBytes) + " bytes, too large for a per-run CSV");
            if (ch == '\n') {
                ++number_;
                return true;
            }
            if (line.size() >= maxLine)
                refuse(name_ + ":" + std::to_string(number_ + 1) + ": " + what);
            line += static_cast<char>(ch);
        }
    }
    std::size_t number() const { return number_; }  // lines read so far

private:
    std::FILE* in_;
    std::string name_;
    std::uint64_t bytes_ = 0;
    std::size_t number_ = 0;
};

// Reads the per-run CSV files of --csv, refuses seeds that appear twice and
// observers that differ, and prints the table of a study of the same runs.
// A last line without its line end (a job killed while writing) is left out
// with a note; anything else that is not as --csv writes it is refused with
// FILE:LINE.
int summarize(const Options& o)
{
    struct Seen {
        std::size_t file;
        std::size_t line;
    };
    std::vector<RunRow> rows;
    std::map<std::uint64_t, Seen> where;
    psi::Real truth[4] = {};  // mean, sigma, criterion, lapse
    double level = 0;
    bool haveTruth = false;
    for (std::size_t f = 0; f < o.summarize.size(); ++f) {
        const std::string& path = o.summarize[f];
        const std::string name = Printable(path);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            refuse(name + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode))
            refuse(name + ": not a regular file");
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), std::fclose);
        if (!in)
            refuse(name + ": " + std::strerror(errno));
        const std::string notPerRun =
            std::string("not a per-run CSV of psi3-simulate --csv (the first line must be ") + kCsvHeader + ")";
        CsvLines lines(in.get(), name);
        std::string text;
        bool torn = false;
        for (;;) {
            const bool header = lines.number() == 0;
            const bool whole = lines.next(text, header ? std::strlen(kCsvHeader) + 1 : kMaxCsvLine,
                                          header ? notPerRun : "a line longer than " + std::to_string(kMaxCsvLine)
                                                                   + " bytes, not a row of psi3-simulate --csv",
                                          torn);
            if (!whole && !torn)
                break;
            const std::size_t number = lines.number() + (whole ? 0 : 1);
            const std::string at = name + ":" + std::to_string(number) + ": ";
            if (!text.empty() && text.back() == '\r')
                text.pop_back();
            // Even a first line cut off must be the start of the header.
            if (header && text != std::string_view(kCsvHeader).substr(0, text.size()))
                refuse(at + notPerRun);
            if (!whole) {
                std::fprintf(stderr, "psi3-simulate: %sno line end, the unfinished row is left out\n",
                             at.c_str());
                break;
            }
            if (header) {
                if (text != kCsvHeader)
                    refuse(at + notPerRun);
                continue;
            }
            std::vector<std::string> fields;
            for (std::size_t from = 0;;) {
                const std::size_t comma = text.find(',', from);
                fields.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
                if (comma == std::string::npos)
                    break;
                from = comma + 1;
            }
            if (fields.size() != kCsvFields)
                refuse(at + "expected " + std::to_string(kCsvFields) + " fields, found "
                       + std::to_string(fields.size()));
            RunRow row;
            const std::optional<std::uint64_t> seed = psi::cli::ParseCount(fields[0]);
            if (!seed)
                refuse(at + "the seed '" + Printable(fields[0]) + "' is not a whole number");
            row.seed = *seed;
            // values: the fields after the seed, but the level (field 9)
            psi::Real values[kCsvFields - 2];
            for (std::size_t c = 1, v = 0; c < kCsvFields; ++c) {
                if (c == 9)
                    continue;
                const std::optional<long double> x = psi::cli::ParseReal(fields[c]);
                if (!x)
                    refuse(at + "'" + Printable(fields[c]) + "' is not a number");
                values[v++] = *x;
            }
            const std::optional<double> rowLevel = psi::cli::ParseLevel(fields[9]);
            if (!rowLevel)
                refuse(at + "the level '" + Printable(fields[9]) + "' is not within 0.5..0.999");
            const psi::Real rowTruth[4] = {values[0], values[1], values[2], values[7]};
            if (!haveTruth) {
                std::copy(rowTruth, rowTruth + 4, truth);
                level = *rowLevel;
                haveTruth = true;
            } else if (!std::equal(rowTruth, rowTruth + 4, truth))
                refuse(at + "another observer (true values " + fields[1] + ", " + fields[2] + ", "
                      + fields[3] + ", lapse " + fields[8] + ") than in the rows before");
            else if (*rowLevel != level)
                refuse(at + "another level (" + Printable(fields[9]) + ") than in the rows before");
            std::copy(values + 3, values + 7, row.est);
            for (int c = 0; c < 4; ++c) {
                row.sd[c] = values[8 + 3 * c];
                row.lo[c] = values[9 + 3 * c];
                row.hi[c] = values[10 + 3 * c];
            }
            const auto [it, fresh] = where.emplace(row.seed, Seen{f, number});
            if (!fresh)
                refuse("seed " + fields[0] + " appears twice, in " + Printable(o.summarize[it->second.file])
                           + ":" + std::to_string(it->second.line) + " and " + name + ":"
                           + std::to_string(number) + " (overlapping ranges of runs?)");
            rows.push_back(row);
        }
        if (lines.number() == 0 && !torn)
            refuse(name + ": empty, not a CSV file of psi3-simulate --csv");
    }
    if (rows.empty())
        refuse("the CSV files hold no runs");
    std::sort(rows.begin(), rows.end(), [](const RunRow& a, const RunRow& b) { return a.seed < b.seed; });
    StudyTable table(psi::Observer{truth[0], truth[1], truth[2], truth[3]}, level);
    for (const RunRow& row : rows)
        table.add(row);
    table.print();
    finishOutput();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A write beyond the file size limit fails with a message instead of
    // ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    const Options o = parseOptions(argc, argv);
    try {
        if (!o.summarize.empty())
            return summarize(o);
        return o.runs ? study(o) : singleRun(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "psi3-simulate: %s\n", e.what());
        return 1;
    }
}
