#pragma once
// The keys a procedure names for the answers, as Qt knows them.  Which
// names are keys is decided without Qt, for every program, by
// formats/keynames.h; here a checked name becomes its Qt::Key.
#include <QString>

#include <optional>

namespace psi {

// The Qt::Key of an answer key name of formats/keynames.h ("Left", "a",
// "F1", "Insert"); nullopt for any other name.
std::optional<int> KeyOfName(const QString& name);

} // namespace psi
