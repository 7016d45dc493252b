/*
 * Simulates an observer's answers for one run or for a study of many, or summarizes CSV files of
 * earlier runs. ParseSimulateOptions lets CLI11 check which options go together, holds the numbers
 * as text in Given, and has readValues convert and limit them; the resulting action selects the
 * function Simulate calls. Output targets are examined before the simulation starts, so a wrong
 * path costs no computing time. Errors found up front are thrown as Refusal, whose kind sets the
 * exit status. Once a single run has been computed, a failed output is reported and sets status 1,
 * but the remaining outputs are still attempted.
 */
#include "apps/cli/simulate.h"

#include "engine/final.h"
#include "engine/intervals.h"
#include "formats/resultsformat.h"
#include "formats/text.h"
#include "generated/version.h"
#include "io/safewrite.h"
#include "io/sys.h"
#include "io/target.h"
#include "session/session.h"
#include "session/simdata.h"
#include "study/runcsv.h"
#include "study/study.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace psi::cli {
namespace {

// The three helpers here differ in how the refusal ends: this one gives status 2 with the pointer
// to --help, refuse gives status 2 without it, and fatal gives status 1.
[[noreturn]] void usageError(const std::string& message)
{
    RefuseUsage(message);
}

// Input that is not what it should be: the same status as a bad option.
[[noreturn]] void refuse(const std::string& message)
{
    throw Refusal(Refusal::Kind::Input, message);
}

// For what the system prevents, such as a folder that takes no files, as opposed to a wrong
// command line or input.
[[noreturn]] void fatal(const std::string& message)
{
    throw Refusal(Refusal::Kind::Failure, message);
}

// The observers the model can compute with: beyond these bounds the answer
// probabilities are 0 or 1 at every comparison length anyway, and far beyond
// them the model's arithmetic overflows.
constexpr Real kMaxPixels = 1e6L;
// Above zero, so a sigma of 0 is refused along with negative ones.
constexpr Real kMinSigma = 1e-6L;
// The display of --trial-data: screen width in pixels, millimetres, and the
// viewing distance in centimetres, each at least 1 and at most this.
constexpr std::uint64_t kMaxScreenValue = 100000;

// A number option's value: a plain decimal number within low..high.
Real real(const std::string& opt, const std::string& value, Real low, Real high, const char* range)
{
    // `range` is wording only. The check uses low and high, so a caller that changes a bound must
    // change the text with it.
    const std::optional<long double> v = ParseReal(value);
    if (!v)
        usageError(opt + " needs a number, got '" + Printable(value) + "'");
    // Written as a negation so that a value for which both comparisons are false, such as a NaN,
    // is refused instead of let through.
    if (!(*v >= low && *v <= high))
        usageError(opt + " must lie within " + range + ", got '" + Printable(value) + "'");
    return *v;
}

// Both bounds are allowed values: for --threads, 1 and 256 pass while 0 and 257 are refused. The
// message is built from the bounds themselves, so it cannot disagree with them.
std::uint64_t count(const std::string& opt, const std::string& value, std::uint64_t low, std::uint64_t high)
{
    const std::optional<std::uint64_t> v = ParseCount(value);
    if (!v)
        usageError(opt + " needs a whole number of digits only, got '" + Printable(value) + "'");
    if (*v < low || *v > high)
        usageError(opt + " must be between " + std::to_string(low) + " and " + std::to_string(high)
                   + ", got '" + Printable(value) + "'");
    return *v;
}

// The options' values as given, read after CLI11 has checked which go
// together.
struct Given {
    // A field is empty both when its option is absent and when it was given as an empty string;
    // readValues asks the parser's count to tell the two apart.
    std::string procedureFile, mean, sigma, criterion, lapse, level, seed, runs, threads;
    std::string widthPx, widthMm, distanceCm;
};

// --procedure: the file read, and refused where this version cannot run it.
void readProcedure(SimulateOptions& o, const std::string& procedureFile, bool writesRun)
{
    try {
        o.procedure = ReadProcedureFile(procedureFile);
    } catch (const ProcedureError& e) {
        refuse(Printable(e.what()));
    }
    // A single run and its results file work on exactly two series, psi1 and psi2, so any other
    // number is refused as soon as the file has been read.
    if (o.procedure->seriesCount != 2)
        refuse(Printable(procedureFile) + ": /series/count: this version of psi3 runs two series");
    // These two checks apply only when the run itself is saved. A study that keeps just its table
    // can use a procedure that is refused here.
    if (writesRun) {
        // A simulated run draws nothing: no display turns its angles
        // into pixels.
        if (o.procedure->unit == Procedure::Unit::Arcmin)
            refuse(Printable(procedureFile) + ": --results and --trial-data: /stimulus/unit: this version of "
                                              "psi3 runs lengths in pixels (\"px\") only");
        if (const auto problem = ProcedureNotRunnable(*o.procedure))
            refuse(Printable(procedureFile) + ": --results and --trial-data: " + *problem);
    }
}

// Every value given, checked in the order the options are listed.
void readValues(SimulateOptions& o, const CLI::App& app, const Given& g)
{
    // True when the option is on the command line, even with an empty value, so an empty value is
    // refused below and not mistaken for an absent option.
    const auto given = [&app](const char* name) { return app.count(name) > 0; };
    if (given("--procedure")) {
        if (g.procedureFile.empty())
            usageError("--procedure needs a file name");
        // Whether files will be written is asked of the parser, because the paths themselves are
        // checked further down.
        readProcedure(o, g.procedureFile, given("--results") || given("--trial-data"));
    }
    if (given("--mean"))
        o.obs.mean = real("--mean", g.mean, -kMaxPixels, kMaxPixels, "-1e6..1e6 pixels");
    if (given("--sigma"))
        o.obs.sigma = real("--sigma", g.sigma, kMinSigma, kMaxPixels, "1e-6..1e6 pixels");
    if (given("--criterion"))
        o.obs.crtrn = real("--criterion", g.criterion, 0.0L, kMaxPixels, "0..1e6 pixels");
    // Checked apart from real() because the upper end is excluded: 0 and 0.999 pass, 1 does not.
    if (given("--lapse")) {
        const std::optional<long double> v = ParseReal(g.lapse);
        if (!v)
            usageError("--lapse needs a number, got '" + Printable(g.lapse) + "'");
        if (!(*v >= 0 && *v < 1))
            usageError("--lapse must lie within 0 <= P < 1, got '" + Printable(g.lapse) + "'");
        o.obs.lapse = *v;
    }
    // Every 64-bit value is a valid seed, 0 included; whether a whole study fits above it is
    // checked at the end.
    if (given("--seed"))
        o.seed = count("--seed", g.seed, 0, UINT64_MAX);
    // At least 1, so a non-zero o.runs can serve as the sign of a study, both in the last check
    // here and in ParseSimulateOptions.
    if (given("--runs"))
        o.runs = count("--runs", g.runs, 1, UINT64_MAX);
    // The limit of 256 means the cast to unsigned loses nothing.
    if (given("--threads"))
        o.threads = static_cast<unsigned>(count("--threads", g.threads, 1, 256));
    if (given("--level")) {
        const std::optional<double> v = ParseLevel(g.level);
        if (!v)
            usageError("--level must be a number within 0.5..0.999, got '" + Printable(g.level) + "'");
        o.level = *v;
    }
    // Later code takes an empty path to mean that the output is not wanted. Without these refusals
    // an empty name would drop the file without a word.
    if (given("--results") && o.resultsFile.empty())
        usageError("--results needs a file name");
    if (given("--csv") && o.csvFile.empty())
        usageError("--csv needs a file name");
    if (given("--trial-data") && o.trialDataDir.empty())
        usageError("--trial-data needs a folder name");
    if (given("--session"))
        if (const std::optional<std::string> problem = LabelProblem(o.sessionLabel))
            usageError("--session '" + Printable(o.sessionLabel) + "' is not a label: " + *problem);
    // The pixel width must be a whole number, while the millimetres and the viewing distance may
    // have decimals. Options not given leave the geometry's own defaults in place.
    if (given("--screen-width-px"))
        o.geometry.widthPx = static_cast<int>(count("--screen-width-px", g.widthPx, 1, kMaxScreenValue));
    if (given("--screen-width-mm"))
        o.geometry.widthMm =
            double(real("--screen-width-mm", g.widthMm, 1.0L, Real(kMaxScreenValue), "1..100000 mm"));
    if (given("--viewing-distance-cm"))
        o.geometry.viewingDistanceCm =
            double(real("--viewing-distance-cm", g.distanceCm, 1.0L, Real(kMaxScreenValue), "1..100000 cm"));
    // The last seed used is seed + runs - 1, which must not wrap round. The test subtracts instead
    // of adding, so it cannot overflow itself: with the largest seed, one run passes (0 > 0 is
    // false) and two are refused (1 > 0). The first condition keeps runs - 1 from wrapping when
    // there is no study.
    if (o.runs && o.runs - 1 > UINT64_MAX - o.seed)
        usageError("the seeds " + std::to_string(o.seed) + ".." + std::to_string(o.seed)
                   + "+" + std::to_string(o.runs - 1) + " go beyond " + std::to_string(UINT64_MAX));
}
// An output given by `option` that names a link, or something that is not
// of the kind written, is refused (status 2) before anything runs; `other`
// is the message for the latter, given what is there.
void checkOutputTarget(const char* option, const std::string& path, io::OutputKind kind,
                       const std::function<std::string(const std::string&)>& other)
{
    // A link has one fixed wording for every option; for anything else the caller's function makes
    // the message from the description of what was found.
    if (const auto problem = io::OutputTargetProblem(path, kind))
        refuse(problem->link ? std::string(option) + " \"" + Printable(path) + "\" is " + io::kLinkRefusal
                             : other(problem->what));
}

// Whether a save to `path` can succeed, checked before a long run: the
// target is a regular file or missing (checkOutputTarget), and its folder
// takes new files (the save writes a temporary file there and renames it).
bool canWrite(const std::string& path, std::string& reason)
{
    struct stat st {};
    // A missing file is fine, as the save will create it. Any other failure, such as a folder on
    // the way that may not be entered, is final.
    if (psi::io::Sys().stat(path.c_str(), &st) != 0 && errno != ENOENT) {
        reason = std::strerror(errno);
        return false;
    }
    // Takes the folder from the path text: "out/r.txt" gives "out", "/r.txt" gives "/", and
    // "r.txt" gives ".".
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // Cleared because finding something that is not a folder sets no error number; the reason then
    // falls back to ENOTDIR and not to a leftover from an earlier call. Creating a file in a
    // folder takes both write and search permission, hence the two access flags.
    errno = 0;
    if (psi::io::Sys().stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(dir.c_str(), W_OK | X_OK) != 0) {
        reason = std::strerror(errno ? errno : ENOTDIR);
        return false;
    }
    return true;
}

// Throws when the output did not get through, which suits a study and a summary, where printing is
// the last result. singleRun flushes by itself instead, as it still has files to write.
void finishOutput()
{
    std::string reason;
    if (!cli::FlushChecked(stdout, reason))
        fatal("standard output: " + reason);
}

// The folder of --trial-data is checked before the first run, as the
// program checks its data folder: it must exist and take new files.
void checkTrialDataFolder(const SimulateOptions& o)
{
    if (o.trialDataDir.empty())
        return;
    const std::string name = "\"" + Printable(o.trialDataDir) + "\"";
    checkOutputTarget("--trial-data", o.trialDataDir, io::OutputKind::Folder,
                      [&](const std::string&) { return "--trial-data " + name + " is not a folder"; });
    struct stat st {};
    // A folder that cannot be examined, for example a missing one, ends with status 1; a path that
    // is there but is no folder ends with status 2.
    if (psi::io::Sys().stat(o.trialDataDir.c_str(), &st) != 0)
        fatal("cannot write trial data to " + name + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        refuse("--trial-data " + name + " is not a folder");
    if (const std::optional<std::string> problem = DataFolderProblem(o.trialDataDir))
        fatal("cannot write trial data to " + name + ": " + *problem);
    // What an earlier run killed while writing its files left there.
    for (const std::string& note : RecoverWholeSessions(o.trialDataDir))
        std::fprintf(stderr, "psi3-simulate: %s\n", Printable(note).c_str());
}

// Shared by the single run and the study, so both write under the same folder, session label and
// screen geometry. The values are matched by position and must follow the order of the fields.
SimulatedDataTarget trialDataTarget(const SimulateOptions& o)
{
    return {o.trialDataDir, o.sessionLabel, o.geometry};
}

// Works in a fixed order: check the targets, simulate while printing each trial, print the
// estimates, then write the results file and the trial data. `status` collects failures from the
// later steps, so one lost output does not cost the others.
int singleRun(const SimulateOptions& o)
{
    std::string reason;
    if (!o.resultsFile.empty())
        checkOutputTarget("--results", o.resultsFile, io::OutputKind::File, [&](const std::string&) {
            return "cannot write the results to \"" + Printable(o.resultsFile) + "\": it is not a regular file";
        });
    // Comes after checkOutputTarget, which deals with the kind of target; this asks whether the
    // folder will take the file.
    if (!o.resultsFile.empty() && !canWrite(o.resultsFile, reason))
        fatal("cannot write the results to \"" + Printable(o.resultsFile) + "\": " + reason);
    checkTrialDataFolder(o);
    // Taken before the simulation, so the trial data is given the time at which the run began.
    const std::time_t start = std::time(nullptr);
    std::vector<AnsweredTrial> answers;
    // Without --procedure the plan is a default one; its `stop` and `design` are read again below.
    const SimulationPlan plan = o.procedure ? PlanOf(*o.procedure) : SimulationPlan{};
    const SimulationResult run = RunSimulation(
        o.obs, o.seed,
        [&answers](int t, int series, int record, int ix, int ir) {
            cli::Print("trial %d series %d record %d ix %d ir %d\n", t, series, record, ix, ir);
            answers.push_back({t, series, record, ix, ir});
        },
        true, plan);
    // The line about the ending appears only for a plan that has a stopping rule.
    if (plan.stop)
        cli::Print("ended %s\n",
                        EndText(plan.stop, run.ended, run.answered, plan.design.trials(), run.intervalWidth).c_str());
    // The estimates come from both series together, after the last trial has been answered.
    const TFinalEstimates est = ComputeFinalEstimates(*run.psi1, *run.psi2);
    cli::Print("EstMean %s\nEstSigma %s\nEstJND %s\nEstCrtrn %s\n", ExactReal(est.EstMean).c_str(),
                    ExactReal(est.EstSigma).c_str(), ExactReal(est.EstJND).c_str(),
                    ExactReal(est.EstCrtrn).c_str());
    // Not finishOutput, since that would throw here and the finished run would not reach its
    // files. The failure is reported and the status becomes 1.
    const bool printed = cli::FlushChecked(stdout, reason);
    int status = 0;
    if (!printed) {
        std::fprintf(stderr, "psi3-simulate: standard output: %s\n", reason.c_str());
        status = 1;
    }
    if (!o.resultsFile.empty()) {
        const std::string content =
            FormatResultsText(seriesRecords(*run.psi1), seriesRecords(*run.psi2),
                                   LocaleDecimalSeparator(), plan.design);
        std::string error;
        // Links are refused at the write as well, since the path may have changed while the run
        // was being computed.
        if (!WriteResultsFile(o.resultsFile, content, &error, Links::Refuse)) {
            std::fprintf(stderr, "psi3-simulate: %s\n", Printable(error).c_str());
            status = 1;
        }
    }
    if (!o.trialDataDir.empty()) {
        // Tried even when the results file could not be written, as the two outputs do not depend
        // on each other.
        try {
            WriteSimulatedRun(trialDataTarget(o), o.obs, o.seed, run.order, answers, start, plan.procedure,
                                   run.ended == EndReason::IntervalReached ? run.answered : 0);
        } catch (const DataFileError& e) {
            std::fprintf(stderr, "psi3-simulate: %s\n", Printable(e.what()).c_str());
            status = 1;
        }
    }
    return status;
}

// The progress of a study on a terminal: a bar of 40 characters.
class ProgressBar : public StudyProgress {
public:
    void show(std::uint64_t done, std::uint64_t runs) override
    {
        // Rounded down, so the bar fills completely only at the end: 5 of 20 runs gives 10 marks,
        // 19 of 20 gives 38. `runs` must not be 0, and `done` must not exceed it.
        const int filled = static_cast<int>(40.0 * double(done) / double(runs));
        // The leading carriage return makes each call overwrite the previous bar on the same line.
        std::fprintf(stderr, "\r[%-40s] %llu/%llu", std::string(std::size_t(filled), '#').c_str(),
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(runs));
        std::fflush(stderr);
    }
    // Writes 60 blanks over the bar and returns to the start of the line, so that following text
    // begins on an empty one.
    void clear() override { std::fprintf(stderr, "\r%60s\r", ""); }
};

// Checks both targets, runs the study and prints its table. Nothing is computed if a target is
// refused, and the table is flushed before the timing is reported.
int study(const SimulateOptions& o)
{
    checkTrialDataFolder(o);
    // Unlike for --results, the message here says what was found at the path.
    if (!o.csvFile.empty())
        checkOutputTarget("--csv", o.csvFile, io::OutputKind::File, [&](const std::string& what) {
            return "--csv \"" + Printable(o.csvFile) + "\" is " + what + ", not a regular file";
        });
    StudySetup setup;
    setup.obs = o.obs;
    setup.firstSeed = o.seed;
    setup.runs = o.runs;
    setup.threads = o.threads;
    setup.level = o.level;
    setup.csvFile = o.csvFile;
    // Without a procedure the setup keeps its default plan.
    if (o.procedure)
        setup.plan = PlanOf(*o.procedure);
    if (!o.trialDataDir.empty())
        setup.trialData = trialDataTarget(o);
    ProgressBar bar;
    // The bar relies on carriage returns, so it is passed only when standard error is a terminal;
    // a redirected log gets none of it.
    const StudyOutcome outcome = RunStudy(setup, isatty(STDERR_FILENO) ? &bar : nullptr);
    cli::Print("%s", outcome.table.text().c_str());
    finishOutput();
    // Time and thread count differ between runs of the same study, so they go to standard error
    // and standard output holds the table alone.
    std::fprintf(stderr, "%llu runs in %.1f s on %u threads\n", static_cast<unsigned long long>(o.runs),
                 outcome.seconds, outcome.threads);
    return 0;
}

int summarize(const SimulateOptions& o)
{
    // Notes about the files go to standard error as they arise, apart from the table printed
    // afterwards.
    const StudyTable table = SummarizeRunCsv(o.summarize, [](const std::string& note) {
        std::fprintf(stderr, "psi3-simulate: %s\n", note.c_str());
    });
    cli::Print("%s", table.text().c_str());
    finishOutput();
    return 0;
}

} // namespace

// Declares the options, lets CLI11 parse them, then picks the action. Help, version and
// --summarize return early; the other two actions pass through readValues first.
SimulateOptions ParseSimulateOptions(int argc, const char* const* argv)
{
    // CLI11 reads which options are given and what they exclude or need;
    // their values are read below, as plain decimal numbers.  --help prints
    // kUsage, the text the manual page is made from.
    CLI::App app;
    app.set_help_flag("-h,--help");
    app.set_version_flag("--version", "psi3-simulate (psi3) " PSI3_VERSION)->disable_flag_override();
    // An option given twice: the last one counts.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    Given g;
    SimulateOptions o;
    // Set before parsing, since readValues changes the level only when --level is given.
    o.level = double(kDefaultLevel);
    std::vector<std::string> csvFiles;
    // --summarize first: its refusal of other options is checked first.
    CLI::Option* summarize = app.add_flag("--summarize")->disable_flag_override();
    CLI::Option* procedureOption = app.add_option("--procedure", g.procedureFile);
    CLI::Option* meanOption = app.add_option("--mean", g.mean);
    CLI::Option* sigmaOption = app.add_option("--sigma", g.sigma);
    CLI::Option* criterionOption = app.add_option("--criterion", g.criterion);
    CLI::Option* lapseOption = app.add_option("--lapse", g.lapse);
    CLI::Option* seedOption = app.add_option("--seed", g.seed);
    CLI::Option* resultsOption = app.add_option("--results", o.resultsFile);
    // --results holds a single run, so it cannot go with --runs; the options that need --runs are
    // thereby kept from it as well.
    CLI::Option* runsOption = app.add_option("--runs", g.runs)->excludes(resultsOption);
    CLI::Option* threadsOption = app.add_option("--threads", g.threads)->needs(runsOption);
    CLI::Option* csvOption = app.add_option("--csv", o.csvFile)->needs(runsOption);
    CLI::Option* levelOption = app.add_option("--level", g.level)->needs(runsOption);
    CLI::Option* trialDataOption = app.add_option("--trial-data", o.trialDataDir);
    CLI::Option* sessionOption = app.add_option("--session", o.sessionLabel)->needs(trialDataOption);
    CLI::Option* widthPxOption = app.add_option("--screen-width-px", g.widthPx)->needs(trialDataOption);
    CLI::Option* widthMmOption = app.add_option("--screen-width-mm", g.widthMm)->needs(trialDataOption);
    CLI::Option* distanceOption = app.add_option("--viewing-distance-cm", g.distanceCm)->needs(trialDataOption);
    // The list is kept by hand. An option added above but left out here would be accepted next to
    // --summarize and then ignored, because that path returns before the values are read.
    for (CLI::Option* option : {procedureOption, meanOption, sigmaOption, criterionOption, lapseOption, seedOption, resultsOption,
                                runsOption, threadsOption, csvOption, levelOption, trialDataOption, sessionOption,
                                widthPxOption, widthMmOption, distanceOption})
        summarize->excludes(option);
    app.add_option("files", csvFiles);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        o.action = SimulateOptions::Action::Help;
        return o;
    } catch (const CLI::CallForVersion& e) {
        o.action = SimulateOptions::Action::Version;
        o.version = std::string(e.what()) + "\n";
        return o;
    } catch (const CLI::ParseError& e) {
        const cli::UsageError u = cli::DescribeParseError(app, e);
        // The option named first in CLI11's message is the one whose check failed. As --summarize
        // was added before the others, its conflicts are reported under its own name and
        // recognised here.
        if (u.kind == cli::UsageError::Kind::Excluded && u.option == "--summarize")
            usageError("--summarize takes only CSV files, no other options");
        if (u.kind == cli::UsageError::Kind::Excluded)  // --results and --runs
            usageError("--results writes the file of one run; it cannot go with --runs");
        usageError(u.text);
    }
    // Returns before readValues: the exclusions guarantee that no other value was given.
    if (summarize->count()) {
        if (csvFiles.empty())
            usageError("--summarize needs at least one CSV file");
        o.action = SimulateOptions::Action::Summarize;
        o.summarize = csvFiles;
        return o;
    }
    // File arguments belong to --summarize alone. The parser accepts them in any case, so they are
    // refused here, naming the first.
    if (!csvFiles.empty())
        usageError("unexpected argument '" + Printable(csvFiles.front()) + "'");
    readValues(o, app, g);
    if (o.runs)
        o.action = SimulateOptions::Action::Study;
    return o;
}

// Expects an action that does work: help and version have no case of their own and would fall to
// the single run, so the caller must deal with them first.
int Simulate(const SimulateOptions& o)
{
    try {
        switch (o.action) {
        case SimulateOptions::Action::Summarize: return summarize(o);
        case SimulateOptions::Action::Study: return study(o);
        default: return singleRun(o);
        }
    } catch (const StudyError& e) {
        std::fprintf(stderr, "psi3-simulate: %s\n", e.what());
        return e.status();
    } catch (const Refusal&) {
        throw;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "psi3-simulate: %s\n", e.what());
        return 1;
    }
}

} // namespace psi::cli
