#include "errors.h"

#include <QApplication>
#include <QMessageBox>

namespace psi {

namespace {

ErrorSink& sink()
{
    static ErrorSink s;
    return s;
}

} // namespace

void setErrorSink(ErrorSink s)
{
    sink() = std::move(s);
}

void reportError(const QString& message)
{
    if (sink()) {
        sink()(message);
        return;
    }
    QMessageBox::critical(QApplication::activeWindow(), QApplication::applicationName(), message);
}

QString errorMessage(const std::exception& e)
{
    return QString::fromLocal8Bit(e.what());
}

} // namespace psi
