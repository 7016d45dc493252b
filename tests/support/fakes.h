#pragma once
// Stand-ins for the program's side effects in the window tests.
#include "experiment/clock.h"
#include "ui/errors.h"
#include "ui/saveresults.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

// Advances by `step` ms at every reading, so busy waits end by themselves;
// `onRead` sees each new reading (to act "during" a pause).
class FakeClock : public psi::Clock {
public:
    explicit FakeClock(psi::Real step = 1.0L) : step_(step) {}
    psi::Real nowMs() const override
    {
        now_ += step_;
        ++reads_;
        if (onRead)
            onRead(now_);
        return now_;
    }
    psi::Real now() const { return now_; }
    long reads() const { return reads_; }
    std::function<void(psi::Real)> onRead;

private:
    psi::Real step_;
    mutable psi::Real now_ = 0;
    mutable long reads_ = 0;
};

// Collects what would have gone to the error message box.
class ErrorRecorder {
public:
    ErrorRecorder() { psi::setErrorSink([this](const QString& m) { messages.append(m); }); }
    ~ErrorRecorder() { psi::setErrorSink({}); }
    ErrorRecorder(const ErrorRecorder&) = delete;
    ErrorRecorder& operator=(const ErrorRecorder&) = delete;
    QStringList messages;
};

class FakeFileChooser : public psi::FileChooser {
public:
    QStringList answers;  // an empty name = cancel; cancels when used up
    int calls = 0;
    std::function<void()> beforeAnswer;  // runs while the dialog would be open
    std::optional<QString> chooseSaveFileName() override
    {
        ++calls;
        if (beforeAnswer)
            beforeAnswer();
        const QString a = answers.isEmpty() ? QString() : answers.takeFirst();
        if (a.isEmpty())
            return std::nullopt;
        return a;
    }
};

class FakeUserPrompt : public psi::UserPrompt {
public:
    QStringList errors;
    QStringList questions;
    std::deque<bool> discardAnswers;  // default: discard
    void showError(const QString& message) override { errors.append(message); }
    bool confirmDiscard(const QString& question) override
    {
        questions.append(question);
        if (discardAnswers.empty())
            return true;
        const bool a = discardAnswers.front();
        discardAnswers.pop_front();
        return a;
    }
};

// A whole file's bytes (empty if it cannot be read).
inline QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
