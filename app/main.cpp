// psi3: the line-length discrimination experiment.
#include "application.h"
#include "mainform.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>

namespace {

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

} // namespace

int main(int argc, char** argv)
{
    if (!psi::hasDisplay()) {
        std::fprintf(stderr,
                     "psi3: no display found. The program needs a graphical session "
                     "(DISPLAY or WAYLAND_DISPLAY is not set).\n");
        return 1;
    }
    psi::prepareApplication();
    const QtMessageHandler previous = qInstallMessageHandler(startupMessages);
    psi::PsiApplication app(argc, argv);
    qInstallMessageHandler(previous);

    TMainForm MainForm;
    MainForm.show();
    MainForm.activateWindow();
    return app.exec();
}
