/*
 * Puts the program's file choices and questions to the user through modal Qt dialogs. Each call
 * builds its dialog, waits for the answer and turns it into a plain value, with nothing kept
 * between calls. The message boxes all go through PlainBox, and the questions with two captioned
 * buttons share askOrKeep. printable is a separate helper for callers: the boxes do not apply it
 * to the text they are given.
 */
#include "ui/dialogs.h"

#include "formats/text.h"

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
    // Qt returns an empty name when the dialog is cancelled.
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

std::optional<QString> QtFileChooser::chooseOpenFileName(const QString& folder, const QString& filter)
{
    const QString name = QFileDialog::getOpenFileName(parent_, QString(), folder,
                                                      filter + QStringLiteral(";;All files (*)"));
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
        // Qt's default format guesses from the content whether a text is rich text, so a file name
        // with tags in it could be rendered as markup.
        setTextFormat(Qt::PlainText);
    }
};

} // namespace

QString printable(const QString& text)
{
    QString out;
    out.reserve(text.size());
    // Goes by whole code points, so a character outside the 16-bit range is judged and copied as
    // one, not as two surrogates.
    for (const char32_t u : text.toUcs4()) {
        const auto category = QChar::category(u);
        // Doubling the backslash keeps the escapes unambiguous: a backslash followed by n in the
        // text comes out as \\n, a real line break as \n.
        if (u == U'\\')
            out += QStringLiteral("\\\\");
        else if (u == U'\n')
            out += QStringLiteral("\\n");
        else if (u == U'\r')
            out += QStringLiteral("\\r");
        else if (u == U'\t')
            out += QStringLiteral("\\t");
        else if (u < 0x20 || u == 0x7f || category == QChar::Other_Control)
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else if (category == QChar::Other_Format || category == QChar::Separator_Line
                 || category == QChar::Separator_Paragraph)
            // Named, not shown: it would hide or turn the message's text.
            out += QString::fromStdString(CodePointName(u));
        else
            out += QString::fromUcs4(&u, 1);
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
    // Return pressed without reading must not give anything up.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

namespace {

// A question whose one answer changes something and whose other keeps what
// is there (Escape keeps); whether the first was clicked.
bool askOrKeep(QWidget* parent, QMessageBox::Icon icon, const QString& text, const QString& act,
               QMessageBox::ButtonRole actRole, const QString& keepCaption, bool actIsDefault)
{
    PlainBox box(icon, text, QMessageBox::NoButton, parent);
    QPushButton* keep = box.addButton(keepCaption, QMessageBox::RejectRole);
    QPushButton* action = box.addButton(act, actRole);
    box.setDefaultButton(actIsDefault ? action : keep);
    // Named explicitly, so that Escape or closing the box counts as keeping, also where the action
    // is the default button.
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == action;
}

} // namespace

bool QtUserPrompt::askDiscardDamaged(const QString& text)
{
    // The last argument makes Keep the default button, because discarding is destructive.
    return askOrKeep(parent_, QMessageBox::Warning, text, QStringLiteral("Discard"), QMessageBox::DestructiveRole,
                     QStringLiteral("Keep"), false);
}

bool QtUserPrompt::askMarkComplete(const QString& text)
{
    return askOrKeep(parent_, QMessageBox::Question, text, QStringLiteral("Mark complete"), QMessageBox::AcceptRole,
                     QStringLiteral("Keep for later"), true);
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
    // Escape and closing the box end here too, so only an explicit click on Discard gives the
    // experiment up.
    return UnfinishedChoice::Keep;
}

} // namespace psi
