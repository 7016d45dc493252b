#pragma once
// The real save dialog and message boxes behind FileChooser and UserPrompt.
#include "ui/saveresults.h"

#include <QPointer>
#include <QWidget>

namespace psi {

// A modal save dialog with the toolkit's defaults: no filter, no default
// extension, no preset name; the name is used exactly as chosen.  The open
// dialog shows the files of its filter, and any file on request.
class QtFileChooser : public FileChooser {
public:
    explicit QtFileChooser(QWidget* parent) : parent_(parent) {}
    std::optional<QString> chooseSaveFileName(const QString& suggested) override;
    std::optional<QString> chooseOpenFileName(const QString& folder, const QString& filter) override;

private:
    QPointer<QWidget> parent_;
};

// What to do with an experiment that was interrupted.
enum class UnfinishedChoice { Resume, Keep, Discard };

// The questions at start-up about unfinished experiments and the data
// folder: a real message box in the program, a script in tests.
// confirmDiscard (any yes/no question whose "yes" gives something up) and
// showError come from UserPrompt.
class UnfinishedPrompt : public UserPrompt {
public:
    virtual UnfinishedChoice askUnfinished(const QString& text) = 0;
    // A session that cannot be read: true to discard it (the caller asks
    // for confirmation), false to keep its files as they are.
    virtual bool askDiscardDamaged(const QString& text) = 0;
    // A session whose results were saved: true to mark it complete, false
    // to keep it as it is.
    virtual bool askMarkComplete(const QString& text) = 0;
};

// Every message box shows its text as plain text: names and values that
// come from files must not be read as markup.
class QtUserPrompt : public UnfinishedPrompt {
public:
    explicit QtUserPrompt(QWidget* parent) : parent_(parent) {}
    void showError(const QString& message) override;
    bool confirmDiscard(const QString& question) override;
    UnfinishedChoice askUnfinished(const QString& text) override;
    bool askDiscardDamaged(const QString& text) override;
    bool askMarkComplete(const QString& text) override;

private:
    QPointer<QWidget> parent_;
};

// `text` (a file name, a value read from a file) for a message: every
// control character written as an escape (\n, \r, \t or \xHH, a backslash
// doubled), so that it stays on its one line and cannot add lines of its own;
// format characters and line or paragraph separators (U+202E, which turns
// the text after it around, U+200F, which shows as nothing) named as U+XXXX.
QString printable(const QString& text);

} // namespace psi
