#include "formats/keynames.h"

#include <algorithm>

namespace psi {

namespace {

// Keys every keyboard has without Shift on a US layout.  Qt names a
// letter or punctuation key by the character it types, so on another
// layout the same name may be another physical key (Z and Y on a German
// one); symbols typed with Shift ("+", "*") and letters outside A-Z are
// left out, since many layouts have no key of their own for them.
// clang-format off
constexpr std::string_view kNames[] = {
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
    "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
    "Left", "Right", "Up", "Down", "PgUp", "PgDown", "Home", "End", "Ins", "Del", "Backspace",
    ",", ".", "/", ";", "'", "[", "]", "-", "=", "`", "\\"};
// clang-format on

// Other spellings Qt reads as the same key.
constexpr struct {
    std::string_view alias, canonical;
} kAliases[] = {{"Insert", "Ins"}, {"Delete", "Del"}};

// Keys the windows use themselves: Space and Return press the focused
// button ("Ready"), Escape closes dialogs, Tab moves the focus.
constexpr struct {
    std::string_view name, canonical;
} kReserved[] = {{"Space", "Space"}, {"Return", "Return"}, {"Enter", "Enter"},    {"Esc", "Esc"},
                 {"Escape", "Esc"},  {"Tab", "Tab"},       {"Backtab", "Backtab"}};

bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

} // namespace

std::span<const std::string_view> AnswerKeyNames() { return kNames; }

std::optional<std::string_view> CanonicalAnswerKey(std::string_view name)
{
    for (const std::string_view known : AnswerKeyNames())
        if (sameIgnoringCase(name, known))
            return known;
    for (const auto& a : kAliases)
        if (sameIgnoringCase(name, a.alias))
            return a.canonical;
    return std::nullopt;
}

std::optional<std::string> AnswerKeyNameProblem(std::string_view name)
{
    if (CanonicalAnswerKey(name))
        return std::nullopt;
    for (const auto& r : kReserved)
        if (sameIgnoringCase(name, r.name))
            return "cannot answer: the window uses " + std::string(r.canonical)
                + " itself (Space and Return press \"Ready\", Esc closes messages, Tab moves the focus)";
    return std::string(
        "is not the name of one key the answers can use: a letter A-Z, a digit 0-9, F1-F24, Left, Right, Up, "
        "Down, PgUp, PgDown, Home, End, Ins, Del, Backspace or one of , . / ; ' [ ] - = ` \\");
}

} // namespace psi
