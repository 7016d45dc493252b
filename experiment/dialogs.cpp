#include "dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace psi {

std::optional<QString> QtFileChooser::chooseSaveFileName()
{
    // The dialog itself would ask before replacing a file; replacing an
    // existing results file is the program's documented behaviour.
    const QString name = QFileDialog::getSaveFileName(parent_, QString(), QString(), QString(), nullptr,
                                                      QFileDialog::DontConfirmOverwrite);
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

void QtUserPrompt::showError(const QString& message)
{
    QMessageBox::critical(parent_, QApplication::applicationName(), message);
}

bool QtUserPrompt::confirmDiscard(const QString& question)
{
    return QMessageBox::question(parent_, QApplication::applicationName(), question,
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        == QMessageBox::Yes;
}

} // namespace psi
