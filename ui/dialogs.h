#pragma once
// The real save dialog and message boxes behind FileChooser and UserPrompt.
#include "saveresults.h"

#include <QPointer>
#include <QWidget>

namespace psi {

// A modal save dialog with the toolkit's defaults: no filter, no default
// extension, no preset name; the name is used exactly as chosen.
class QtFileChooser : public FileChooser {
public:
    explicit QtFileChooser(QWidget* parent) : parent_(parent) {}
    std::optional<QString> chooseSaveFileName() override;

private:
    QPointer<QWidget> parent_;
};

// What to do with an experiment that was interrupted.
enum class UnfinishedChoice { Resume, Keep, Discard };

// The questions at start-up about unfinished experiments: a real message box
// in the program, a script in tests.  confirmDiscard and showError come from
// UserPrompt.
class SessionPrompt : public UserPrompt {
public:
    virtual UnfinishedChoice askUnfinished(const QString& text) = 0;
};

class QtUserPrompt : public SessionPrompt {
public:
    explicit QtUserPrompt(QWidget* parent) : parent_(parent) {}
    void showError(const QString& message) override;
    bool confirmDiscard(const QString& question) override;
    UnfinishedChoice askUnfinished(const QString& text) override;

private:
    QPointer<QWidget> parent_;
};

} // namespace psi
