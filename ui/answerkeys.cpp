/*
 * Turns an answer key's name into its Qt key code in two steps, the name check and Qt's own
 * parser; a name refused by either gives nullopt.
 */
#include "ui/answerkeys.h"

#include "formats/keynames.h"

#include <QKeySequence>

namespace psi {

std::optional<int> KeyOfName(const QString& name)
{
    const std::optional<std::string_view> canonical = CanonicalAnswerKey(name.toStdString());
    if (!canonical)
        return std::nullopt;
    const QKeySequence seq = QKeySequence::fromString(
        QString::fromUtf8(canonical->data(), static_cast<qsizetype>(canonical->size())), QKeySequence::PortableText);
    // Only one key without modifiers counts; a sequence like "Ctrl+A" is refused.
    if (seq.count() != 1 || seq[0].keyboardModifiers() != Qt::NoModifier || seq[0].key() == Qt::Key_unknown)
        return std::nullopt;
    return static_cast<int>(seq[0].key());
}

} // namespace psi
