#include "dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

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

UnfinishedChoice QtUserPrompt::askUnfinished(const QString& text)
{
    QMessageBox box(QMessageBox::Question, QApplication::applicationName(), text, QMessageBox::NoButton,
                    parent_);
    QPushButton* resume = box.addButton(QStringLiteral("Resume"), QMessageBox::AcceptRole);
    QPushButton* keep = box.addButton(QStringLiteral("Keep for later"), QMessageBox::RejectRole);
    QPushButton* discard = box.addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
    box.setDefaultButton(resume);
    box.setEscapeButton(keep);
    box.exec();
    if (box.clickedButton() == resume)
        return UnfinishedChoice::Resume;
    if (box.clickedButton() == discard)
        return UnfinishedChoice::Discard;
    return UnfinishedChoice::Keep;
}

} // namespace psi
