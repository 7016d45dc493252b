/*
 * Sets up the Qt application and turns exceptions thrown while an event is handled into error
 * reports, so the program keeps running.
 */
#include "application.h"

#include "errors.h"

#include <QGuiApplication>

#include <exception>

namespace psi {

PsiApplication::PsiApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("psi3"));
}

bool PsiApplication::notify(QObject* receiver, QEvent* event)
{
    // Qt does not support exceptions passing through its event loop, so they end here.
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        reportError(errorMessage(e));
    } catch (...) {
        reportError(QStringLiteral("Unknown error"));
    }
    return false;
}

void prepareApplication()
{
    // Both settings take effect only if made before the application object exists.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::Floor);
}

bool hasDisplay()
{
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        if (!qEnvironmentVariableIsEmpty(name))
            return true;
    }
    return false;
}

} // namespace psi
