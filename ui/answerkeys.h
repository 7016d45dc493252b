#pragma once
// The keys a procedure names for the answers, as Qt knows them.
#include "formats/procedure.h"

#include <QString>

#include <optional>

namespace psi {

// The Qt::Key of a key name ("Left", "Space", "A", "F1"): one key without
// modifiers; nullopt for anything else.
std::optional<int> KeyOfName(const QString& name);

// Why the procedure's answer keys cannot be used ("/answer_keys/1: ..."),
// nullopt when they can (or when it names none).
std::optional<QString> AnswerKeysProblem(const Procedure& p);

} // namespace psi
