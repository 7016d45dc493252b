#pragma once
// Stand-ins for the program's side effects in the window tests.
#include "experiment/clock.h"
#include "ui/errors.h"
#include "ui/dialogs.h"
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
    QStringList suggestions;             // where the dialog opened, each time
    std::optional<QString> chooseSaveFileName(const QString& suggested) override
    {
        ++calls;
        suggestions.append(suggested);
        if (beforeAnswer)
            beforeAnswer();
        const QString a = answers.isEmpty() ? QString() : answers.takeFirst();
        if (a.isEmpty())
            return std::nullopt;
        return a;
    }
    // The open dialog: the same, from its own script.
    QStringList openAnswers;
    QStringList openFolders;  // where it opened, each time
    std::optional<QString> chooseOpenFileName(const QString& folder, const QString&) override
    {
        openFolders.append(folder);
        const QString a = openAnswers.isEmpty() ? QString() : openAnswers.takeFirst();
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

// The start-up questions, answered from scripts.
class ScriptedUnfinishedPrompt : public psi::UnfinishedPrompt {
public:
    QList<psi::UnfinishedChoice> choices;  // default: keep
    std::deque<bool> confirms;             // default: no
    std::deque<bool> discardDamaged;       // default: keep
    std::deque<bool> markComplete;         // default: keep
    QStringList asked, confirmQuestions, errors, damaged, markQuestions;
    psi::UnfinishedChoice askUnfinished(const QString& text) override
    {
        asked.append(text);
        return choices.isEmpty() ? psi::UnfinishedChoice::Keep : choices.takeFirst();
    }
    bool askDiscardDamaged(const QString& text) override
    {
        damaged.append(text);
        return next(discardDamaged);
    }
    bool askMarkComplete(const QString& text) override
    {
        markQuestions.append(text);
        return next(markComplete);
    }
    bool confirmDiscard(const QString& q) override
    {
        confirmQuestions.append(q);
        return next(confirms);
    }
    void showError(const QString& m) override { errors.append(m); }

private:
    // The next scripted answer; "no" once the script has run out.
    static bool next(std::deque<bool>& answers)
    {
        if (answers.empty())
            return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
};
