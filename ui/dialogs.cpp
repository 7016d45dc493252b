#include "ui/dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace psi {

std::optional<QString> QtFileChooser::chooseSaveFileName(const QString& suggested)
{
    // The dialog itself would ask before replacing a file; replacing an
    // existing results file is the program's documented behaviour.
    const QString name = QFileDialog::getSaveFileName(parent_, QString(), suggested, QString(), nullptr,
                                                      QFileDialog::DontConfirmOverwrite);
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

namespace {

// A message box that never interprets its text as rich text.
class PlainBox : public QMessageBox {
public:
    PlainBox(Icon icon, const QString& text, StandardButtons buttons, QWidget* parent)
        : QMessageBox(icon, QApplication::applicationName(), text, buttons, parent)
    {
        setTextFormat(Qt::PlainText);
    }
};

} // namespace

QString printable(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        if (ch == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (ch == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (ch == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else if (ch == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (u < 0x20 || u == 0x7f || ch.category() == QChar::Other_Control
                 || u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else
            out += ch;
    }
    return out;
}

void QtUserPrompt::showError(const QString& message)
{
    PlainBox(QMessageBox::Critical, message, QMessageBox::Ok, parent_).exec();
}

bool QtUserPrompt::confirmDiscard(const QString& question)
{
    PlainBox box(QMessageBox::Question, question, QMessageBox::Yes | QMessageBox::No, parent_);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

bool QtUserPrompt::askDiscardDamaged(const QString& text)
{
    PlainBox box(QMessageBox::Warning, text, QMessageBox::NoButton, parent_);
    QPushButton* keep = box.addButton(QStringLiteral("Keep"), QMessageBox::RejectRole);
    QPushButton* discard = box.addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == discard;
}

UnfinishedChoice QtUserPrompt::askUnfinished(const QString& text)
{
    PlainBox box(QMessageBox::Question, text, QMessageBox::NoButton, parent_);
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
