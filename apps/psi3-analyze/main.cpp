// psi3-analyze: the final estimates of finished runs, from their results
// files.  The file holds the 80 trial records; the estimates are computed
// from them exactly as at the end of the experiment, so they agree to the
// last digit with what the program showed.
#include "apps/cli/cli.h"
#include "generated/version.h"
#include "io/smallfile.h"
#include "session/store.h"
#include "engine/final.h"
#include "engine/intervals.h"
#include "model/model.h"
#include "formats/resultsformat.h"
#include "formats/resultsreader.h"
#include "bids/bids.h"
#include "session/recorded.h"
#include "apps/cli/spread.h"

#include <CLI/CLI.hpp>

#ifdef PSI3_WITH_PLOT
#include "render/canvas.h"
#include "render/plots.h"
#include "render/report.h"
#include "ui/saveresults.h"

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLocale>
#include <QPainter>
#endif

#include <array>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using psi::cli::Printable;

// A trial data file is a CSV table: its first line has commas, which the
// first line of a results file (its title line) never has.  So a trial data
// file with a damaged header (a column missing or added) is still read as
// trial data and refused with what is wrong with it.  Only regular files are
// looked into (a pipe would block).
bool isTrialData(const std::string& path)
{
    const std::optional<std::string> head = psi::ReadFileHead(path, 256);
    return head && head->substr(0, head->find('\n')).find(',') != std::string::npos;
}

// The 80 records of a results file or of a complete trial data file; a file
// that is neither throws ResultsFileError or DataFileError.
psi::ResultsFileData readRecords(const std::string& path)
{
    if (!isTrialData(path))
        return psi::ReadResultsFile(path);
    psi::ResultsFileData data;
    const psi::TrialData trials = psi::ParseTrialData(psi::ReadSmallFile(path), path);
    psi::RecordsOfCompleteData(trials, path, data.series1, data.series2);
    return data;
}

const char* const kUsage =
    "Usage: psi3-analyze [--csv | --trials] [--level L] [--plot OUT.png]\n"
    "                    [--report OUT.pdf] FILE...\n"
    "  or:  psi3-analyze --bids ROOT [--authors \"A; B\"] [--participant LABEL] DATAFILE...\n"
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
    "line on stderr says why there are none.\n"
    "\n"
    "  --csv           print instead a CSV table, one row per file: file,\n"
    "                  EstMean, EstSigma, EstJND, EstCrtrn, Level, then\n"
    "                  EstMean_sd, EstMean_lo, EstMean_hi, ... EstCrtrn_hi,\n"
    "                  then EstMean_arcmin ... EstCrtrn_arcmin (empty when the\n"
    "                  display is not known)\n"
    "  --level L       level of the equal-tailed credible intervals, within\n"
    "                  0.5..0.999 (default 0.95)\n"
    "  --trials        print instead a CSV table, one row per trial: file,\n"
    "                  series, record, ix, x_value, answer\n"
    "  --plot OUT.png  draw the summary plot of the (single) FILE as a PNG image;\n"
    "                  OUT.png is replaced only by a complete picture and must not\n"
    "                  be one of the files read\n"
    "  --report OUT.pdf write a PDF report, A4 landscape: for each FILE a page\n"
    "                  with the trial trace, the observed answers against the\n"
    "                  model, the marginal posteriors with their intervals and\n"
    "                  the table of estimates; with several files a last page\n"
    "                  comparing the runs.  Written like --plot\n"
    "  --bids ROOT     instead write the trial data files (DATAFILE.csv with\n"
    "                  its .session) of finished runs into the BIDS dataset ROOT\n"
    "                  (created when missing): sub-P/[ses-S/]beh/*_run-N_beh.tsv\n"
    "                  and .json, participants.tsv, dataset_description.json.\n"
    "                  A run exported before is left as it is; a file that is\n"
    "                  refused (status 2) leaves ROOT unchanged\n"
    "  --authors \"A; B\"  with --bids: the Authors of dataset_description.json\n"
    "  --participant LABEL  with --bids: the participant of runs recorded\n"
    "                       without a participant label (letters and digits)\n";

[[noreturn]] void usageError(const std::string& message)
{
    psi::cli::ExitWithUsageError("psi3-analyze", message);
}

#ifdef PSI3_WITH_PLOT
// Qt draws text only with a QGuiApplication.  It is given only the
// program's name: the tool's own arguments are not Qt's, and Qt would take
// "-platform" and the like for its own options (and abort on them).
// Its start-up looks for a sandbox marker in the user's runtime folder, and
// when XDG_RUNTIME_DIR is not set it warns and creates /tmp/runtime-<user>.
// The picture needs no runtime folder: for that look-up Qt is shown an empty
// one of this process's own, removed again at once.  The offscreen platform
// needs no screen.  Qt also sets the C library's locale from the
// environment; it is set back to "C", which the tool runs in without --plot,
// so that whatever the C library reads or writes for machines keeps its '.'
// and the messages are the same with and without --plot (the summary's
// text takes its decimal mark from QLocale, which does not depend on it).
std::unique_ptr<QGuiApplication> startOffscreenGui(char* program)
{
    // QGuiApplication keeps references to both for its lifetime.
    static int argc = 1;
    static char* argv[] = {program, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    std::string runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        const QByteArray tmp = qgetenv("TMPDIR");
        runtime = (tmp.isEmpty() ? std::string("/tmp") : tmp.toStdString()) + "/psi3-analyze-XXXXXX";
        if (::mkdtemp(runtime.data()))
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        else
            runtime.clear();
    }
    auto app = std::make_unique<QGuiApplication>(argc, argv);
    std::setlocale(LC_ALL, "C");
    if (!runtime.empty()) {
        ::unsetenv("XDG_RUNTIME_DIR");
        ::rmdir(runtime.c_str());
    }
    return app;
}

// The summary plot as the window shows it: the plot area of a window with an
// 800 x 574 client area, and the axis-end labels below it.
QByteArray plotPng(const psi::TFinalEstimates& est)
{
    const QRect plotRect(20, 20, 459, 344);
    psi::Canvas page(QSize(plotRect.right() + 60, plotRect.bottom() + 80));
    psi::Canvas plot(plotRect.size());
    psi::DrawSummaryPlot(plot, est, QLocale());
    psi::DrawAxisEndLabels(page, plotRect, QLocale());
    QImage image = page.image();
    QPainter(&image).drawImage(plotRect.topLeft(), plot.image());
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

#endif

// The summary's three text lines as the window writes them.
std::vector<std::string> summaryLines(const psi::TFinalEstimates& est)
{
#ifdef PSI3_WITH_PLOT
    std::vector<std::string> out;
    for (const QString& line : psi::SummaryTextLines(est, QLocale()))
        out.push_back(line.toLocal8Bit().toStdString());
    return out;
#else
    const std::string separator(1, psi::LocaleDecimalSeparator());
    const auto lines = psi::SummaryLines(est.EstMean, est.EstSigma, est.EstJND, est.EstCrtrn, separator);
    return {lines.begin(), lines.end()};
#endif
}

#ifdef PSI3_WITH_PLOT
// The target of --plot or --report must not be a device, pipe or folder,
// nor one of the files read (the picture would replace the results).
void checkPlotTarget(const std::string& plotPath, const std::vector<std::string>& files,
                     const std::string& option = "--plot")
{
    struct stat target {};
    if (::stat(plotPath.c_str(), &target) != 0)
        return;  // missing (or unreachable): the write says why
    if (!S_ISREG(target.st_mode))
        usageError(option + " \"" + Printable(plotPath) + "\" is not a regular file");
    for (const std::string& file : files) {
        struct stat input {};
        if (::stat(file.c_str(), &input) == 0 && input.st_dev == target.st_dev && input.st_ino == target.st_ino)
            usageError(option + " \"" + Printable(plotPath) + "\" is the results file \"" + Printable(file)
                       + "\"; the " + (option == "--plot" ? "picture" : "report") + " would replace it");
    }
}

// What a run's page header shows besides the file name: for a trial data
// file, what the files beside it record (labels, start time, display).
void fillReportHeader(const std::string& path, psi::ReportRun& run)
{
    psi::RecordedSession recorded = psi::ReadRecordedSession(path, isTrialData(path));
    run.participant = std::move(recorded.participant);
    run.session = std::move(recorded.session);
    run.started = std::move(recorded.started);
    run.geometry = recorded.geometry;
}

bool writeReport(const std::string& path, const std::vector<psi::ReportRun>& runs)
{
    QString reason;
    const psi::WriteOutcome outcome =
        psi::WriteFileSafely(QFile::decodeName(path.c_str()), psi::ReportPdf(runs, QLocale()), &reason);
    if (outcome == psi::WriteOutcome::Written)
        return true;
    std::fprintf(stderr, "psi3-analyze: cannot write the report to \"%s\": %s%s\n", Printable(path).c_str(),
                 reason.toLocal8Bit().constData(),
                 outcome == psi::WriteOutcome::NotRegularFile ? ", not a regular file" : "");
    return false;
}

#endif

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

// The four estimates in arcminutes when the display is known: the PSE is
// the length of a line, Sigma, JND and Criterion are differences of lengths.
std::optional<std::array<double, 4>> arcminOf(const psi::TFinalEstimates& est, const psi::DisplayGeometry& g)
{
    if (!g.known())
        return std::nullopt;
    return std::array<double, 4>{*psi::ArcminOfLine(g, double(est.EstMean)),
                                 *psi::ArcminOfPixels(g, double(est.EstSigma)),
                                 *psi::ArcminOfPixels(g, double(est.EstJND)),
                                 *psi::ArcminOfPixels(g, double(est.EstCrtrn))};
}

const char* const kArcminColumns = "EstMean_arcmin,EstSigma_arcmin,EstJND_arcmin,EstCrtrn_arcmin";

void printTrials(const std::string& file, const psi::ResultsFileData& data)
{
    const std::string name = psi::cli::CsvField(file);
    int series = 1;
    for (const auto* records : {&data.series1, &data.series2}) {
        for (std::size_t n = 0; n < records->size(); ++n) {
            const psi::TTrialRec& r = (*records)[n];
            psi::cli::Print("%s,%d,%zu,%d,%s,%d\n", name.c_str(), series, n + 1, r.ixrec,
                            psi::cli::FixedReal(psi::XValue(r.ixrec), 3).c_str(), r.irrec);
        }
        ++series;
    }
}

// --bids: the export is bids/bids.h's; here what it says.  One line per
// file on standard output; each refusal "psi3-analyze: FILE: reason".
int exportBids(const std::string& root, const std::string& authors, const std::string& participant,
               const std::vector<std::string>& files)
{
    const psi::bids::Options options{root, psi::bids::SplitAuthors(authors), participant};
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
    CLI::Option* trialsFlag = cli.add_flag("--trials")->disable_flag_override()->excludes(csvFlag);
    CLI::Option* levelOption = cli.add_option("--level", levelText);
    CLI::Option* plotOption = cli.add_option("--plot", plotPath);
    CLI::Option* reportOption = cli.add_option("--report", reportPath);
    std::string bidsRoot;
    std::string authors;
    std::string participant;
    CLI::Option* bidsOption = cli.add_option("--bids", bidsRoot)
                                  ->excludes(csvFlag)
                                  ->excludes(trialsFlag)
                                  ->excludes(levelOption)
                                  ->excludes(plotOption)
                                  ->excludes(reportOption);
    cli.add_option("--authors", authors)->needs(bidsOption);
    CLI::Option* participantOption = cli.add_option("--participant", participant)->needs(bidsOption);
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
        if (files.empty())
            usageError("no trial data file given");
        return exportBids(bidsRoot, authors, participant, files);
    }
    double level = double(psi::kDefaultLevel);
    if (levelOption->count()) {
        const std::optional<double> l = psi::cli::ParseLevel(levelText);
        if (!l)
            usageError("--level must be a number within 0.5..0.999, got '" + Printable(levelText) + "'");
        level = *l;
    }
    const Format format = csvFlag->count() ? Format::Csv : trialsFlag->count() ? Format::Trials : Format::Text;
    if (files.empty())
        usageError("no results file given");
#ifdef PSI3_WITH_PLOT
    std::unique_ptr<QGuiApplication> app;
#endif
    if (!plotPath.empty()) {
#ifdef PSI3_WITH_PLOT
        if (files.size() != 1)
            usageError("--plot draws the plot of one file; give exactly one");
        checkPlotTarget(plotPath, files);
        app = startOffscreenGui(argv[0]);
#else
        usageError("--plot needs psi3-analyze built with the GUI (PSI_GUI=ON)");
#endif
    }
    if (!reportPath.empty()) {
#ifdef PSI3_WITH_PLOT
        checkPlotTarget(reportPath, files, "--report");
        if (!app)
            app = startOffscreenGui(argv[0]);
#else
        usageError("--report needs psi3-analyze built with the GUI (PSI_GUI=ON)");
#endif
    }
#ifdef PSI3_WITH_PLOT
    std::vector<psi::ReportRun> reportRuns;
#endif

    if (format == Format::Csv)
        psi::cli::Print("file,EstMean,EstSigma,EstJND,EstCrtrn,Level,%s,%s\n", psi::cli::kSpreadColumns,
                        kArcminColumns);
    else if (format == Format::Trials)
        psi::cli::Print("file,series,record,ix,x_value,answer\n");
    int status = 0;
    // The engines' starting prior.
    const std::vector<psi::Real> prior(std::size_t(psi::kGrid), psi::UniformPriorValue());
    for (const std::string& file : files) {
        psi::ResultsFileData data;
        std::string refusal;
        try {
            data = readRecords(file);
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
        if (format == Format::Trials && plotPath.empty() && reportPath.empty()) {
            printTrials(file, data);
            flushOutput();
            continue;
        }
        try {
            psi::TJointArrays joint;
            const psi::TFinalEstimates est =
                psi::ComputeFinalEstimates(prior.data(), psi::SeriesRecords(data.series1),
                                           psi::SeriesRecords(data.series2), reportPath.empty() ? nullptr : &joint);
            const psi::TIntervals spread = psi::ComputeIntervals(est.Marg, level);
            // Arcminutes when the trial data file's session records the
            // display; results files never do, and say nothing about it.
            std::optional<std::array<double, 4>> arcmin;
            if (format != Format::Trials) {
                const bool trialData = isTrialData(file);
                const psi::RecordedSession recorded = psi::ReadRecordedSession(file, trialData);
                arcmin = arcminOf(est, recorded.geometry);
                if (!arcmin && trialData)
                    std::fprintf(stderr, "psi3-analyze: %s: no arcminutes: %s\n", Printable(file).c_str(),
                                 recorded.noArcmin.c_str());
            }
            if (format == Format::Csv) {
                std::string row = psi::cli::CsvField(file);
                for (const psi::Real v : {est.EstMean, est.EstSigma, est.EstJND, est.EstCrtrn})
                    row += ',' + psi::cli::CsvReal(v);
                row += ',' + psi::cli::LevelText(level) + psi::cli::SpreadCsv(spread);
                for (int c = 0; c < 4; ++c)
                    row += ',' + (arcmin ? psi::cli::CsvReal((*arcmin)[std::size_t(c)]) : std::string());
                psi::cli::Print("%s\n", row.c_str());
            } else if (format == Format::Trials) {
                printTrials(file, data);
            } else {
                if (files.size() > 1)
                    psi::cli::Print("==> %s <==\n", Printable(file).c_str());
                psi::cli::Print("EstMean %s\nEstSigma %s\nEstJND %s\nEstCrtrn %s\n",
                                psi::cli::ExactReal(est.EstMean).c_str(), psi::cli::ExactReal(est.EstSigma).c_str(),
                                psi::cli::ExactReal(est.EstJND).c_str(), psi::cli::ExactReal(est.EstCrtrn).c_str());
                for (const std::string& line : summaryLines(est))
                    psi::cli::Print("%s\n", line.c_str());
                psi::cli::Print("Level %s\n%s", psi::cli::LevelText(level).c_str(),
                                psi::cli::SpreadLines(spread).c_str());
                if (arcmin)
                    psi::cli::Print("EstMean_arcmin %s\nEstSigma_arcmin %s\nEstJND_arcmin %s\nEstCrtrn_arcmin %s\n",
                                    psi::cli::ExactReal((*arcmin)[0]).c_str(), psi::cli::ExactReal((*arcmin)[1]).c_str(),
                                    psi::cli::ExactReal((*arcmin)[2]).c_str(), psi::cli::ExactReal((*arcmin)[3]).c_str());
            }
#ifdef PSI3_WITH_PLOT
            if (!reportPath.empty()) {
                psi::ReportRun run;
                run.file = file;
                run.series1 = data.series1;
                run.series2 = data.series2;
                run.est = est;
                run.spread = spread;
                run.band = psi::PosteriorAnswerBand(joint.JointPost);
                fillReportHeader(file, run);
                reportRuns.push_back(std::move(run));
            }
#endif
            flushOutput();
#ifdef PSI3_WITH_PLOT
            if (!plotPath.empty()) {
                QString reason;
                const psi::WriteOutcome outcome =
                    psi::WriteFileSafely(QFile::decodeName(plotPath.c_str()), plotPng(est), &reason);
                if (outcome != psi::WriteOutcome::Written) {
                    std::fprintf(stderr, "psi3-analyze: cannot write the plot to \"%s\": %s%s\n",
                                 Printable(plotPath).c_str(), reason.toLocal8Bit().constData(),
                                 outcome == psi::WriteOutcome::NotRegularFile ? ", not a regular file" : "");
                    status = 1;
                }
            }
#endif
        } catch (const std::exception& e) {
            std::fprintf(stderr, "psi3-analyze: %s: %s\n", Printable(file).c_str(), e.what());
            status = 1;
        }
    }
#ifdef PSI3_WITH_PLOT
    if (!reportPath.empty()) {
        if (reportRuns.empty()) {
            std::fprintf(stderr, "psi3-analyze: no run could be read; no report written\n");
            status = status ? status : 1;
        } else if (!writeReport(reportPath, reportRuns)) {
            status = 1;
        }
    }
#endif
    return status;
}
