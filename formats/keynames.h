#pragma once
// The key names a procedure may give its answers ("answer_keys"): one table
// for every program, read without Qt.  A name is matched ignoring case and
// becomes its one canonical spelling, which is Qt's portable name of the key
// (QKeySequence::PortableText), so the windows turn it into a Qt::Key and
// the tools refuse what the windows would refuse.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace psi {

// The canonical spellings of the keys the answers can use: the letters A-Z,
// the digits 0-9, F1-F24, Left, Right, Up, Down, PgUp, PgDown, Home, End,
// Ins, Del, Backspace and the punctuation keys , . / ; ' [ ] - = ` \.
std::span<const std::string_view> AnswerKeyNames();

// The canonical spelling of `name` (any case; "Insert", "Delete" for Ins,
// Del); nullopt when it is not a key of the table.
std::optional<std::string_view> CanonicalAnswerKey(std::string_view name);

// Why `name` cannot be an answer key ("the window uses Space itself", "not
// the name of one key ..."), nullopt when it can.
std::optional<std::string> AnswerKeyNameProblem(std::string_view name);

} // namespace psi
