// psi3: the line-length discrimination experiment.
#include "mainwindow/application.h"
#include "mainwindow/mainform.h"
#include "generated/version.h"

#include "formats/datafile.h"
#include "formats/text.h"
#include "io/safewrite.h"
#include "ui/dialogs.h"
#include "ui/errors.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <optional>
#include <string_view>

namespace {

const char* const kUsage =
    "Usage: psi3 [OPTION]\n"
    "Run the line-length discrimination experiment.\n"
    "\n"
    "The observer compares a standard line of 200 pixels with a comparison line\n"
    "of 170 to 230 pixels and answers \"St.1 > St.2\", \"St.1 = St.2\" or\n"
    "\"St.1 < St.2\".  Two interleaved series of 40 trials are driven by a\n"
    "Bayesian adaptive method; at the end the program shows the estimates (PSE,\n"
    "Sigma, 75 % JND, Criterion) and writes the trials to a results file.\n"
    "The program needs a graphical display.\n"
    "\n"
    "Every answer is written to a per-trial data file as it is given; an\n"
    "experiment interrupted by a crash can be resumed at the next start.\n"
    "\n"
    "      --data-dir DIR  keep the trial data files in DIR (default: the\n"
    "                      application data folder, ~/.local/share/psi3)\n"
    "      --participant LABEL  the participant's label (letters and digits)\n"
    "      --session LABEL      the session's label (letters and digits)\n"
    "      --viewing-distance-cm D  the viewing distance in centimetres\n"
    "                      (10 to 1000)\n"
    "      --screen-width-mm W      the visible width of the screen in\n"
    "                      millimetres (100 to 3000), when the system\n"
    "                      reports it wrongly (distance and width are\n"
    "                      remembered per screen)\n"
    "      --procedure FILE  run the procedure in FILE (JSON; see\n"
    "                      /usr/share/psi3/procedures): its grid,\n"
    "                      comparisons, trials, stopping rule, pauses,\n"
    "                      whether the observer sees the posterior plots,\n"
    "                      answer keys, seed, lengths in pixels or in\n"
    "                      arcmin (which need the screen's width and the\n"
    "                      viewing distance) and position jitter (this\n"
    "                      version runs two series);\n"
    "                      for this start only: the procedure chosen in\n"
    "                      the main window stays remembered\n"
    "  -h, --help          display this help and exit\n"
    "      --version       output version information and exit\n";

const char* const kVersion =
    "psi3 " PSI3_VERSION "\n"
    "Copyright (C) 2026 the psi3 developers.\n";

// Qt ends the program with abort() when it cannot open the display, e.g. a
// DISPLAY naming a server that is not running.  Say so and leave cleanly.
void startupMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    const QByteArray text = message.toLocal8Bit();
    std::fprintf(stderr, "%s\n", text.constData());
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "psi3: cannot start without a working display.\n");
        std::_Exit(1);
    }
}

// A length on the command line: a plain decimal from `min` to `max` (no
// sign, exponent or locale), or nullopt.
std::optional<double> parseLength(const std::string& text, double min, double max)
{
    const std::optional<double> v = psi::ParsePlainDecimal(text);
    if (!v || *v < min || *v > max)
        return std::nullopt;
    return v;
}

int usageError(const std::string& message)
{
    const std::string shown = psi::printable(QString::fromLocal8Bit(message.c_str())).toStdString();
    std::fprintf(stderr, "psi3: %s (see --help)\n", shown.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Answered before anything needs a display, so they work on a console.
    CLI::App cli;
    cli.set_help_flag("-h,--help");
    cli.set_version_flag("--version", kVersion);
    // Given twice, the last one counts.
    cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::string dataDirArg;
    CLI::Option* dataDirOption = cli.add_option("--data-dir", dataDirArg);
    std::string participant, session, distanceArg, widthArg;
    cli.add_option("--participant", participant);
    cli.add_option("--session", session);
    CLI::Option* distanceOption = cli.add_option("--viewing-distance-cm", distanceArg);
    CLI::Option* widthOption = cli.add_option("--screen-width-mm", widthArg);
    std::string procedureArg;
    CLI::Option* procedureOption = cli.add_option("--procedure", procedureArg);
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(kUsage, stdout);
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::fputs(kVersion, stdout);
        return 0;
    } catch (const CLI::ExtrasError&) {
        // A mistyped option must not quietly run with the defaults (an
        // experiment's data in another folder than the one meant).  The
        // first argument that fits nowhere is named.
        const std::string arg = cli.remaining().front();
        const std::string shown = psi::printable(QString::fromLocal8Bit(arg.c_str())).toStdString();
        if (arg.size() > 1 && arg[0] == '-')
            std::fprintf(stderr, "psi3: unknown option '%s' (see --help)\n", shown.c_str());
        else
            std::fprintf(stderr, "psi3: unexpected argument '%s' (see --help)\n", shown.c_str());
        return 2;
    } catch (const CLI::ParseError& e) {
        // --data-dir (or --data-dir=) at the end, without its folder:
        // "--data-dir: 1 required TEXT missing".
        if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && std::string_view(e.what()).starts_with("--data-dir:")) {
            std::fputs("psi3: --data-dir needs a folder (see --help)\n", stderr);
            return 2;
        }
        const std::string shown = psi::printable(QString::fromLocal8Bit(e.what())).toStdString();
        std::fprintf(stderr, "psi3: %s (see --help)\n", shown.c_str());
        return 2;
    }
    if (dataDirOption->count() && dataDirArg.empty()) {
        std::fputs("psi3: --data-dir needs a folder (see --help)\n", stderr);
        return 2;
    }
    for (const auto& [option, label] : {std::pair{"--participant", &participant}, std::pair{"--session", &session}})
        if (const auto problem = psi::LabelProblem(*label))
            return usageError(std::string(option) + " \"" + *label + "\": " + *problem);
    std::optional<double> distance, width;
    if (distanceOption->count()
        && !(distance = parseLength(distanceArg, psi::kMinPlausibleDistanceCm, psi::kMaxPlausibleDistanceCm)))
        return usageError("--viewing-distance-cm needs a number of centimetres from 10 to 1000, not \""
                          + distanceArg + "\"");
    if (widthOption->count() && !(width = parseLength(widthArg, psi::kMinPlausibleWidthMm, psi::kMaxPlausibleWidthMm)))
        return usageError("--screen-width-mm needs a number of millimetres from 100 to 3000, not \"" + widthArg
                          + "\"");
    std::optional<psi::Procedure> procedure;
    const QString procedurePath = QFileInfo(QFile::decodeName(procedureArg.c_str())).absoluteFilePath();
    if (procedureOption->count()) {
        try {
            procedure = psi::ReadRunnableProcedure(procedurePath);
        } catch (const psi::ProcedureError& e) {
            return usageError(std::string("--procedure: ") + e.what());
        }
    }
    if (!psi::hasDisplay()) {
        std::fprintf(stderr,
                     "psi3: no display found. The program needs a graphical session "
                     "(DISPLAY or WAYLAND_DISPLAY is not set).\n");
        return 1;
    }
    // Stopped by a signal, the program leaves no temporary file of a save
    // behind.
    psi::RemoveTemporariesOnSignal();
    psi::prepareApplication();
    const QtMessageHandler previous = qInstallMessageHandler(startupMessages);
    // Qt sees only the program's name: every argument has been read above.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    psi::PsiApplication app(qtArgc, qtArgv);
    qInstallMessageHandler(previous);

    QCoreApplication::setApplicationName(QStringLiteral("psi3"));
    const QString dataDir = dataDirOption->count()
                                ? QFile::decodeName(dataDirArg.c_str())
                                : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // A folder that cannot be used is reported by the main window.

    TMainForm MainForm;
    MainForm.setDataDir(dataDir);
    // Over what the window remembers for this screen.
    MainForm.setParticipant(QString::fromStdString(participant));
    MainForm.setSessionLabel(QString::fromStdString(session));
    if (distance)
        MainForm.setViewingDistanceCm(*distance);
    if (width)
        MainForm.setScreenWidthMm(*width);
    // Else the one chosen in the window last time.
    if (procedure)
        MainForm.setProcedure(*procedure, procedurePath);
    MainForm.show();
    MainForm.activateWindow();
    // Once the main window is up: unfinished experiments are offered first.
    QTimer::singleShot(0, &MainForm, [&MainForm] { psi::guarded([&] { MainForm.offerUnfinishedSessions(); }); });
    return app.exec();
}
