#pragma once
// Failures of event handlers.
//
// An exception that leaves an event handler (a range error of an engine, a
// floating-point error of the numerics, an I/O error) ends that handler and
// is shown to the user; the program then goes on.  Nothing is allowed to
// unwind through Qt's own frames: the windows' handlers run inside guarded(),
// and the application's notify() catches whatever else escapes.  Both hand
// the message to the one error sink, a message box by default and a recorder
// in tests.
#include <QString>

#include <exception>
#include <functional>

namespace psi {

using ErrorSink = std::function<void(const QString& message)>;

// Replaces the sink; an empty sink restores the message box.
void setErrorSink(ErrorSink sink);
void reportError(const QString& message);
// The message of an exception as the user reads it.
QString errorMessage(const std::exception& e);

template <class F>
void guarded(F&& handler)
{
    try {
        handler();
    } catch (const std::exception& e) {
        reportError(errorMessage(e));
    } catch (...) {
        reportError(QStringLiteral("Unknown error"));
    }
}

} // namespace psi
