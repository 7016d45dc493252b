#include "ui/answerkeys.h"

#include <QKeySequence>

namespace psi {

std::optional<int> KeyOfName(const QString& name)
{
    const QKeySequence seq = QKeySequence::fromString(name, QKeySequence::PortableText);
    if (seq.count() != 1 || seq[0].keyboardModifiers() != Qt::NoModifier || seq[0].key() == Qt::Key_unknown)
        return std::nullopt;
    return static_cast<int>(seq[0].key());
}

std::optional<QString> AnswerKeysProblem(const Procedure& p)
{
    if (!p.answerKeys)
        return std::nullopt;
    for (std::size_t i = 0; i < p.answerKeys->size(); ++i) {
        const QString name = QString::fromStdString((*p.answerKeys)[i]);
        if (!KeyOfName(name))
            return QStringLiteral("/answer_keys/%1: \"%2\" is not the name of one key (e.g. \"Left\", \"Space\", "
                                  "\"A\")")
                .arg(i)
                .arg(name);
    }
    return std::nullopt;
}

} // namespace psi
