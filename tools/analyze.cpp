// psi3-analyze: the final estimates of finished runs, from their results
// files.  The file holds the 80 trial records; the estimates are computed
// from them exactly as at the end of the experiment, so they agree to the
// last digit with what the program showed.
#include "canvas.h"
#include "final.h"
#include "model.h"
#include "plots.h"
#include "resultsreader.h"

#include <QGuiApplication>
#include <QImage>
#include <QLocale>
#include <QPainter>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "Usage: psi3-analyze [--plot OUT.png] FILE...\n"
    "\n"
    "Reads results files written by psi3 (or psi3-simulate --results) and prints\n"
    "for each the final estimates over both series: the lines EstMean, EstSigma,\n"
    "EstJND and EstCrtrn with 21 significant digits, then the three text lines\n"
    "of the summary plot.  With several files each block starts with\n"
    "'==> FILE <=='.  A file that cannot be read or is not exactly in the\n"
    "program's format is reported on stderr as FILE:LINE: what is wrong, and\n"
    "the exit status is 2.\n"
    "\n"
    "  --plot OUT.png  draw the summary plot of the (single) FILE as a PNG image\n";

// Exits with status 2, the same status main gives for a results file it cannot read. Being
// noreturn, it lets the option loop call it without a return or an else after it.
[[noreturn]] void usageError(const std::string& message)
{
    std::fprintf(stderr, "psi3-analyze: %s (see --help)\n", message.c_str());
    std::exit(2);
}

// The summary plot as the window shows it: the plot area of a window with an
// 800 x 574 client area, and the axis-end labels below it.
bool writePlot(const psi::TFinalEstimates& est, const QString& path, QString& error)
{
    // QRect's right() and bottom() are the last pixels inside, so here they are 20 + 459 - 1 = 478
    // and 20 + 344 - 1 = 363. The page is therefore 538 x 443, which leaves room right of and
    // below the plot for the labels.
    const QRect plotRect(20, 20, 459, 344);
    psi::Canvas page(QSize(plotRect.right() + 60, plotRect.bottom() + 80));
    psi::Canvas plot(plotRect.size());
    psi::DrawSummaryPlot(plot, est, QLocale());
    psi::DrawAxisEndLabels(page, plotRect, QLocale());
    QImage image = page.image();
    // The plot was drawn on its own canvas with its origin at 0,0, so it is shifted to plotRect's
    // corner here. The painter is a temporary that ends with this statement, so painting is
    // finished before the image is saved.
    QPainter(&image).drawImage(plotRect.topLeft(), plot.image());
    if (!image.save(path, "PNG")) {
        error = QStringLiteral("cannot write the plot to %1").arg(path);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    std::string plotPath;
    // Options take effect in the order given: --help or --version ends the run at once, whatever
    // follows, but a bad option before it is reported first.
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::puts("psi3-analyze (psi3) " PSI3_VERSION);
            return 0;
        }
        if (arg == "--plot") {
            // An empty name is refused because an empty plotPath means "no plot" in the rest of
            // main.
            if (a + 1 >= argc || argv[a + 1][0] == '\0')
                usageError("--plot needs a file name");
            plotPath = argv[++a];
        } else if (arg == "--") {
            // Everything after "--" is a file name, even if it starts with '-'. The inner loop
            // uses up the arguments, so the outer one ends too.
            for (++a; a < argc; ++a)
                files.push_back(argv[a]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            usageError("unknown option '" + arg + "'");
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty())
        usageError("no results file given");
    if (!plotPath.empty() && files.size() != 1)
        usageError("--plot draws the plot of one file; give exactly one");

    // Fonts for the plot need a GUI application, but never a screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Declared outside the if so that the application lives until main returns, past every
    // writePlot call. The file names are already copied, so it does not matter if Qt removes its
    // own options from argv.
    std::unique_ptr<QGuiApplication> app;
    if (!plotPath.empty())
        app = std::make_unique<QGuiApplication>(argc, argv);

    // A failing file does not stop the loop; the others are still processed. A refused file sets
    // 2, a failed plot or an exception sets 1.
    int status = 0;
    std::unique_ptr<psi::TPsi> uniform;  // its Prior is the engines' starting prior
    for (const std::string& file : files) {
        psi::ResultsFileData data;
        std::string error;
        if (!psi::ReadResultsFile(file, data, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            status = 2;
            continue;
        }
        try {
            // Built for the first file that reads well and then shared by the later ones. It sits
            // inside the try, so an exception from the setup is reported like any other; uniform
            // then stays null and the next file tries again.
            if (!uniform) {
                psi::EnsurePFPsi();
                uniform = std::make_unique<psi::TPsi>();
            }
            const psi::TFinalEstimates est = psi::ComputeFinalEstimates(
                &uniform->Prior[0][0][0], psi::SeriesRecords(data.series1), psi::SeriesRecords(data.series2));
            // Printed only after the estimates have succeeded, so a file that fails before this
            // point leaves no heading on stdout.
            if (files.size() > 1)
                std::printf("==> %s <==\n", file.c_str());
            // The values are long double, which the L in the format requires; 21 significant
            // digits are enough to restore an 80-bit extended value exactly.
            std::printf("EstMean %.21Lg\nEstSigma %.21Lg\nEstJND %.21Lg\nEstCrtrn %.21Lg\n", est.EstMean,
                        est.EstSigma, est.EstJND, est.EstCrtrn);
            for (const QString& line : psi::SummaryTextLines(est, QLocale()))
                std::printf("%s\n", line.toLocal8Bit().constData());
            // Pushes this block out before any later message on stderr, so the two keep their
            // order when both go to the same place.
            std::fflush(stdout);
            if (!plotPath.empty()) {
                QString plotError;
                if (!writePlot(est, QString::fromLocal8Bit(plotPath.c_str()), plotError)) {
                    std::fprintf(stderr, "psi3-analyze: %s\n", plotError.toLocal8Bit().constData());
                    status = 1;
                }
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "psi3-analyze: %s: %s\n", file.c_str(), e.what());
            status = 1;
        }
    }
    return status;
}
