#pragma once
// The real save dialog and message boxes behind FileChooser and UserPrompt.
#include "resultsfile.h"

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

class QtUserPrompt : public UserPrompt {
public:
    explicit QtUserPrompt(QWidget* parent) : parent_(parent) {}
    void showError(const QString& message) override;
    bool confirmDiscard(const QString& question) override;

private:
    QPointer<QWidget> parent_;
};

} // namespace psi
