/*
 * Reads a command line into AnalyzeOptions, then analyses the named files one after another or
 * exports them as a dataset. Parsing has two stages: CLI11 settles which options are present and
 * which go together, then checkAnalysis or checkBids looks at the values, so a bad combination is
 * refused before a results file is read. AnalyzeFiles reads the procedure once, prints any CSV
 * header, and hands the runs it could read to printRun, which prints, flushes and draws. One
 * Pictures object serves the whole call, because the report is collected run by run and written
 * after the last file. An unreadable file changes the exit status but does not stop the others,
 * while a Refusal ends everything.
 */
#include "apps/cli/analyze.h"

#include "analysis/analysis.h"
#include "formats/finishedrun.h"
#include "formats/text.h"
#include "generated/version.h"
#include "io/sys.h"
#include "io/target.h"
#include "pictures/pictures.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <map>
#include <memory>
#include <sys/stat.h>

namespace psi::cli {
namespace {

// Stops with status 1 when standard output cannot be written (full disk,
// closed pipe): the output would be incomplete.
void flushOutput()
{
    // FlushChecked fills `reason` when it returns false, so the string is read on that path alone.
    std::string reason;
    if (!FlushChecked(stdout, reason))
        throw Refusal(Refusal::Kind::Failure, "standard output: " + reason);
}

// What each option given without its value needs, in the tool's words.
std::string missingValue(const std::string& option)
{
    static const std::map<std::string, std::string> kNeeds = {
        {"--level", "a number"},     {"--bids", "a folder"},
        {"--authors", "names"},      {"--participant", "a label"},
        {"--license", "a license identifier"},
    };
    // An option missing from the table falls back to "a file name": "--plot" gives "--plot needs a
    // file name", while "--level" gives "--level needs a number". A new option that takes
    // something other than a file needs an entry here.
    const auto it = kNeeds.find(option);
    return option + " needs " + (it == kNeeds.end() ? "a file name" : it->second);
}

// The target of --plot or --report must not be a link, device, pipe or
// folder, nor one of the files read (the picture would replace the results).
void checkPlotTarget(const std::string& plotPath, const std::vector<std::string>& files,
                     const std::string& option)
{
    if (const auto problem = io::OutputTargetProblem(plotPath, io::OutputKind::File))
        RefuseUsage(option + " \"" + Printable(plotPath) + "\" is "
                    + (problem->link ? io::kLinkRefusal : "not a regular file"));
    // The target has to exist for the comparison below, which is why a failed stat ends the check
    // without a refusal.
    struct stat target {};
    if (psi::io::Sys().stat(plotPath.c_str(), &target) != 0)
        return;  // missing (or unreachable): the write says why
    // Device and inode are compared instead of the path text, so "a.txt" and "./a.txt", or two
    // hard links to one file, count as the same file. An input that cannot be examined is passed
    // over here; reading it later reports the trouble.
    for (const std::string& file : files) {
        struct stat input {};
        if (psi::io::Sys().stat(file.c_str(), &input) == 0 && input.st_dev == target.st_dev && input.st_ino == target.st_ino)
            RefuseUsage(option + " \"" + Printable(plotPath) + "\" is the results file \"" + Printable(file)
                        + "\"; the " + (option == "--plot" ? "picture" : "report") + " would replace it");
    }
}

// The refusals of --bids's options, which go with nothing else.
void checkBids(AnalyzeOptions& o, const CLI::App& cli)
{
    // An empty root means the option was given as an empty string, since this function runs only
    // when --bids was counted.
    if (o.bids.root.empty())
        RefuseUsage("--bids needs a folder");
    // An empty field is also what an option that was not given leaves behind, so the count is
    // asked first and an empty value is refused only for an option that is on the command line.
    for (const auto& [name, value] : {std::pair{"--participant", &o.bids.participant},
                                      std::pair{"--license", &o.bids.license},
                                      std::pair{"--participants", &o.bids.participantsFile}})
        if (cli.count(name) && value->empty())
            RefuseUsage(missingValue(name));
    if (o.files.empty())
        RefuseUsage("no trial data file given");
}

// The refusals of the analysis's options, in the order they are checked.
void checkAnalysis(AnalyzeOptions& o, const CLI::App& cli, const std::string& levelText)
{
    // The default stands unless --level is given and parses; text that does not parse is refused
    // and does not fall back to it.
    o.level = double(kDefaultLevel);
    if (cli.count("--level")) {
        const std::optional<double> l = ParseLevel(levelText);
        if (!l)
            RefuseUsage("--level must be a number within 0.5..0.999, got '" + Printable(levelText) + "'");
        o.level = *l;
    }
    // The order of this chain does not matter for --csv and --trials, as the parser has already
    // refused the two together.
    o.format = cli.count("--csv") ? AnalyzeOptions::Format::Csv
             : cli.count("--trials") ? AnalyzeOptions::Format::Trials
                                      : AnalyzeOptions::Format::Text;
    o.partial = cli.count("--partial") > 0;
    if (o.files.empty())
        RefuseUsage("no results file given");
    // A non-empty path is the sign that --plot was given: ParseAnalyzeOptions has refused an empty
    // one before calling this. The same holds for --report below.
    if (!o.plotPath.empty()) {
        if (!Pictures::Available())
            RefuseUsage("--plot needs psi3-analyze built with the GUI (PSI_GUI=ON)");
        // The single target would be overwritten by each further file. The report has no such
        // limit, because it gathers the runs of several files.
        if (o.files.size() != 1)
            RefuseUsage("--plot draws the plot of one file; give exactly one");
        checkPlotTarget(o.plotPath, o.files, "--plot");
    }
    if (!o.reportPath.empty()) {
        if (!Pictures::Available())
            RefuseUsage("--report needs psi3-analyze built with the GUI (PSI_GUI=ON)");
        checkPlotTarget(o.reportPath, o.files, "--report");
    }
    // readProcedure takes an empty path to mean that no procedure was given, so without this
    // refusal `--procedure ""` would be silently ignored.
    if (cli.count("--procedure") && o.procedurePath.empty())
        RefuseUsage("--procedure needs a file name");
}

// The procedure every run is analysed under, and how the outputs name it.
struct UnderProcedure {
    // Empty when --procedure was not given; the two strings below are then empty too.
    std::optional<Procedure> procedure;
    std::string line;     // the text's first line
    std::string columns;  // the CSV row's last columns
    // --csv rows end with the procedure's columns when one is given.
    std::string withColumns(std::string row, const std::string& added) const
    {
        // Inserts before the row's last character, so the line end stays last: "a,b\n" with ",P"
        // becomes "a,b,P\n". The row must not be empty, or size() - 1 would wrap round and insert
        // would throw.
        if (procedure)
            row.insert(row.size() - 1, added);
        return row;
    }
};

// Reads the file once and prepares the texts that later outputs reuse for every run. An empty path
// gives an object without a procedure, whose empty line prints as nothing and whose withColumns
// returns rows unchanged.
UnderProcedure readProcedure(const std::string& path)
{
    UnderProcedure p;
    if (path.empty())
        return p;
    try {
        p.procedure = ReadProcedureFile(path);
    } catch (const ProcedureError& e) {
        // Becomes an Input refusal: status 2, as for a bad option, but without the pointer to
        // --help.
        throw Refusal(Refusal::Kind::Input, Printable(e.what()));
    }
    const std::string hash = ProcedureSha256(*p.procedure);
    p.line = "analysed under the procedure " + Printable(p.procedure->name) + " (SHA-256 " + hash + ")\n";
    // The leading comma continues an existing row. The name goes through CsvField because it is
    // free text, and the order, name then hash, must match the header that AnalyzeFiles prints.
    p.columns = "," + CsvField(p.procedure->name) + "," + hash;
    return p;
}

// One run's analysis printed in the chosen format, added to the report
// and drawn to --plot; gives the status (0 or 1).
int printRun(const AnalyzeOptions& o, const UnderProcedure& under, const std::string& file,
             const FinishedRun& run, Pictures* pictures)
{
    using Format = AnalyzeOptions::Format;
    // The same condition as for the header in AnalyzeFiles. The two must stay equal, or the rows
    // would have a different number of columns from the header.
    const bool lapseColumns = under.procedure && under.procedure->lapseGrid;
    // The last argument is true just when a report was asked for, in which case this analysis is
    // also handed to addReportRun.
    const RunAnalysis a = AnalyzeRun(run, o.level, !o.reportPath.empty());
    // Arcminutes when the trial data file's session records the
    // display; results files never do, and say nothing about it.
    if (o.format != Format::Trials && !a.arcmin && run.trialData)
        std::fprintf(stderr, "psi3-analyze: %s: no arcminutes: %s\n", Printable(file).c_str(),
                     run.recorded.noArcmin.c_str());
    // In each format the result goes to standard output and remarks go to standard error, so
    // redirected rows stay free of messages.
    if (o.format == Format::Csv) {
        Print("%s", under.withColumns(EstimatesCsvRow(file, a, o.level, o.partial, lapseColumns), under.columns).c_str());
    } else if (o.format == Format::Trials) {
        Print("%s", TrialsCsvRows(file, run).c_str());
    } else {
        // The heading tells the files apart, so a single file is printed without one.
        if (o.files.size() > 1)
            Print("==> %s <==\n", Printable(file).c_str());
        Print("%s", under.line.c_str());
        // Which model: always under --procedure, else for a run
        // whose own procedure models lapses or chooses by a marginal.
        const Design design = run.design();
        if (under.procedure || design.general() || design.lapse != 0)
            Print("model: %s\n", ModelText(design).c_str());
        Print("%s", EstimatesText(a, SummaryPlotText(a.est, static_cast<int>(run.procedure.standard), LengthUnitWord(run.procedure)), o.level).c_str());
    }
    // `pictures` is not null here or below: AnalyzeFiles creates it whenever a plot or report path
    // is set.
    if (!o.reportPath.empty())
        pictures->addReportRun(run, a);
    // Flushed before drawing, so the figures are already out if the picture fails. If the flush
    // itself fails, it throws and no plot is written.
    flushOutput();
    if (!o.plotPath.empty()) {
        // writePlot returns a message on failure and nothing on success. The text already printed
        // stands; only the status changes.
        if (const std::optional<std::string> problem = pictures->writePlot(o.plotPath, run, a.est)) {
            std::fprintf(stderr, "psi3-analyze: %s\n", problem->c_str());
            return 1;
        }
    }
    return 0;
}

} // namespace

// Binds most values straight into the result, but keeps the level and the authors as text until
// CLI11 is done. Help and version return at once, so none of the later checks can refuse them.
AnalyzeOptions ParseAnalyzeOptions(int argc, const char* const* argv)
{
    // CLI11 reads which options and files are given; the level is read
    // after, as a plain decimal number.
    CLI::App cli;
    cli.set_help_flag("-h,--help");
    // Disabling the override makes "--version=x" an error instead of giving the flag a value; the
    // flags below do the same.
    cli.set_version_flag("--version", "psi3-analyze (psi3) " PSI3_VERSION)->disable_flag_override();
    // An option given twice: the last one counts.
    cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    AnalyzeOptions o;
    std::string levelText, authors;
    CLI::Option* csvFlag = cli.add_flag("--csv")->disable_flag_override();
    CLI::Option* partialFlag = cli.add_flag("--partial")->disable_flag_override();
    // CLI11 applies an exclusion in both directions, so stating it on one of the two options is
    // enough.
    CLI::Option* trialsFlag = cli.add_flag("--trials")->disable_flag_override()->excludes(csvFlag);
    CLI::Option* levelOption = cli.add_option("--level", levelText);
    CLI::Option* plotOption = cli.add_option("--plot", o.plotPath);
    CLI::Option* procedureOption = cli.add_option("--procedure", o.procedurePath);
    CLI::Option* reportOption = cli.add_option("--report", o.reportPath);
    // The analysis options are excluded one by one. A new one has to be added here, or it would be
    // accepted with --bids and have no effect.
    CLI::Option* bidsOption = cli.add_option("--bids", o.bids.root)
                                  ->excludes(csvFlag)
                                  ->excludes(trialsFlag)
                                  ->excludes(levelOption)
                                  ->excludes(plotOption)
                                  ->excludes(reportOption)
                                  ->excludes(partialFlag)
                                  ->excludes(procedureOption);
    cli.add_option("--authors", authors)->needs(bidsOption);
    cli.add_option("--participant", o.bids.participant)->needs(bidsOption);
    cli.add_option("--license", o.bids.license)->needs(bidsOption);
    cli.add_option("--participants", o.bids.participantsFile)->needs(bidsOption);
    cli.add_option("files", o.files);
    try {
        // Help and version arrive as exceptions derived from ParseError, so their handlers must
        // stand before the general one; otherwise --help would be refused as an error.
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        o.action = AnalyzeOptions::Action::Help;
        return o;
    } catch (const CLI::CallForVersion& e) {
        o.action = AnalyzeOptions::Action::Version;
        o.version = e.what();
        return o;
    } catch (const CLI::ParseError& e) {
        const UsageError u = DescribeParseError(cli, e);
        // A missing value is worded for its option by missingValue; for other errors the shared
        // wording is used.
        RefuseUsage(u.kind == UsageError::Kind::MissingValue ? missingValue(u.option) : u.text);
    }
    // Must come before checkAnalysis, which reads an empty path as "not given" and would skip the
    // plot without a word. The report is treated likewise.
    if (plotOption->count() && o.plotPath.empty())
        RefuseUsage("--plot needs a file name");
    if (reportOption->count() && o.reportPath.empty())
        RefuseUsage("--report needs a file name");
    // The export takes no analysis options, so level and format keep their initial values on this
    // path.
    if (bidsOption->count()) {
        o.action = AnalyzeOptions::Action::Bids;
        checkBids(o, cli);
        o.bids.authors = bids::SplitAuthors(authors);
        return o;
    }
    checkAnalysis(o, cli, levelText);
    return o;
}

int AnalyzeFiles(const AnalyzeOptions& o, char* program)
{
    using Format = AnalyzeOptions::Format;
    // Stays null when no picture is wanted, and the loop below uses that to tell whether a run
    // needs analysing for one.
    std::unique_ptr<Pictures> pictures;
    if (!o.plotPath.empty() || !o.reportPath.empty())
        pictures = std::make_unique<Pictures>(program);
    // Read before the header is printed, so a procedure that is refused leaves standard output
    // empty.
    const UnderProcedure under = readProcedure(o.procedurePath);
    // The lapse rate's columns when the procedure estimates it.
    const bool lapseColumns = under.procedure && under.procedure->lapseGrid;
    if (o.format == Format::Csv)
        Print("%s", under.withColumns(EstimatesCsvHeader(o.partial, lapseColumns), ",Procedure,Procedure_SHA256").c_str());
    else if (o.format == Format::Trials)
        Print("%s", kTrialsCsvHeader);
    // A failure overwrites the status and a success leaves it. With an unreadable first file and a
    // good second one the result is still 2.
    int status = 0;
    for (const std::string& file : o.files) {
        FinishedRun run;
        try {
            // The pointer refers to the procedure held in `under`, which outlives the loop; null
            // means none was given.
            run = ReadFinishedRun(file, false, o.partial, under.procedure ? &*under.procedure : nullptr);
        } catch (const ResultsFileError& e) {
            std::fprintf(stderr, "%s\n", Printable(e.what()).c_str());
            status = 2;
            continue;
        } catch (const DataFileError& e) {
            std::fprintf(stderr, "%s\n", Printable(e.what()).c_str());
            status = 2;
            continue;
        }
        for (const std::string& note : run.notes)
            std::fprintf(stderr, "psi3-analyze: %s\n", Printable(note).c_str());
        // Trial rows need no estimates, so the analysis is skipped. With a report or plot wanted,
        // printRun prints the same rows and also makes the analysis the picture needs.
        if (o.format == Format::Trials && !pictures) {
            Print("%s", TrialsCsvRows(file, run).c_str());
            flushOutput();
            continue;
        }
        try {
            // A run that succeeds keeps the earlier status instead of resetting it to 0.
            status = printRun(o, under, file, run, pictures.get()) ? 1 : status;
        } catch (const Refusal&) {
            throw;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "psi3-analyze: %s: %s\n", Printable(file).c_str(), e.what());
            status = 1;
        }
    }
    if (!o.reportPath.empty()) {
        // Keeps a status set earlier: when every file was unreadable the result stays 2, and 1 is
        // used only if nothing has been recorded yet.
        if (!pictures->hasReportRuns()) {
            std::fprintf(stderr, "psi3-analyze: no run could be read; no report written\n");
            status = status ? status : 1;
        } else if (const std::optional<std::string> problem = pictures->writeReport(o.reportPath)) {
            std::fprintf(stderr, "psi3-analyze: %s\n", problem->c_str());
            status = 1;
        }
    }
    return status;
}

int ExportBids(const AnalyzeOptions& o, char* program)
{
    // A copy, because the callbacks are added to it and the caller's options are const.
    bids::Options options = o.bids;
    // The derivative's reports are drawn here (the export draws nothing),
    // starting the drawing only when a run needs one.
    std::unique_ptr<Pictures> pictures;
    if (Pictures::Available()) {
        // The callback holds `pictures` by reference, so that variable must stay in scope while
        // Export runs. The first report creates the object and later ones reuse it.
        options.report = [&pictures, program](const FinishedRun& run, const RunAnalysis& a,
                                              const std::string& label) {
            if (!pictures)
                pictures = std::make_unique<Pictures>(program);
            return pictures->runReport(run, a, label);
        };
    }
    options.notice = [](const std::string& note) {
        std::fprintf(stderr, "psi3-analyze: %s\n", Printable(note).c_str());
    };
    // Export is called before the first line is printed, so an ExportError from that call leaves
    // no "added as" line behind. A failed flush throws Refusal, which this handler does not catch
    // and the caller receives.
    try {
        for (const bids::Exported& e : bids::Export(o.files, options))
            Print("%s: %s %s\n", Printable(e.file).c_str(), e.added ? "added as" : "already in the dataset as",
                  Printable(e.target).c_str());
        flushOutput();
        return 0;
    } catch (const bids::ExportError& e) {
        // One error can carry several messages; each gets its own line, and the error itself
        // supplies the status.
        for (const std::string& message : e.messages())
            std::fprintf(stderr, "psi3-analyze: %s\n", Printable(message).c_str());
        return e.status();
    }
}

} // namespace psi::cli
