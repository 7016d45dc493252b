/*
 * Hands each error message to the installed sink or, while none is set, to a modal message box.
 * Setting and reporting share the one function object in sink().
 */
#include "ui/errors.h"

#include <QApplication>
#include <QMessageBox>

namespace psi {

namespace {

// Created empty at first use, so it is ready whenever it is called.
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
    QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), message, QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);  // a message quoting a file must not become markup
    box.exec();
}

QString errorMessage(const std::exception& e)
{
    return QString::fromLocal8Bit(e.what());
}

} // namespace psi
