#pragma once
// Text for people and machines, written and read in one place: numbers as
// plain decimals whatever the locale (ParseReal, ExactReal, CsvReal), CSV
// fields (CsvField, SplitFields), names made safe for messages
// (Printable) and the local time as ISO 8601 (IsoLocalTime).  No Qt.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace psi {

// `text` with every control character (and DEL) written as an escape:
// \n, \r, \t, or \xHH.  A backslash is doubled, so the escape is unambiguous.
// File names and option values are passed through it before they appear in
// a message, so that a name cannot break a line or send terminal commands.
// Characters that are invisible or change how the rest of a line is shown
// (Unicode categories Cc, Cf, Zl and Zp: U+202E turns the text after it
// around, U+200F is shown as nothing) are written as "U+XXXX".
std::string Printable(std::string_view text);

// The reason a JSON file is refused, in one style for every reader: "not
// EXPECTED: PARSER'S REASON" (e.g. "not JSON: ..." for text that does not
// parse, "not a psi3 column description: ..." for JSON of the wrong shape).
// The caller puts the file's name (and pointer) in front.
std::string JsonRefusal(std::string_view expected, std::string_view reason);

// Whether `c` is a control, format or line/paragraph separator character
// (Unicode categories Cc, Cf, Zl, Zp).
bool IsInvisibleControl(char32_t c);
// "U+202E": the code point in hexadecimal, at least four digits.
std::string CodePointName(char32_t c);
// The code point of the well-formed UTF-8 sequence at the start of `text`
// and its length in bytes; nullopt for anything else.
std::optional<std::pair<char32_t, std::size_t>> DecodeUtf8(std::string_view text);

// A whole number of decimal digits only (no sign, no spaces, no "0x"), at
// most `max`; nullopt otherwise.
std::optional<std::uint64_t> ParseCount(std::string_view text, std::uint64_t max = UINT64_MAX);

// An integer as the program writes it: an optional minus sign and decimal
// digits, never "-0"; nothing else (no plus sign, spaces or "0x").
std::optional<int> ParseInt(std::string_view text);

// A decimal as the program writes it: digits, optionally a point and more
// digits, at most 400 characters; no sign, exponent, hexadecimal, "inf" or
// "nan", and nothing out of range.
std::optional<double> ParsePlainDecimal(std::string_view text);
// The same with an optional minus sign, never "-0".
std::optional<double> ParseSignedDecimal(std::string_view text);

// A finite decimal number: optional minus sign, digits with an optional
// decimal point, an optional exponent; no spaces, no "inf", "nan" or hex.
// nullopt for anything else, including values out of range.
std::optional<long double> ParseReal(std::string_view text);

// `field` as a CSV field: quoted (with inner quotes doubled) when it holds a
// comma, a quote, a line end or leading or trailing spaces.  A field that a
// spreadsheet would take for a formula (it starts with '=', '+', '-', '@',
// a tab or a carriage return) is quoted and gets a "'" in front, so that it
// is shown as text and never evaluated.  Only text goes through here;
// numbers are written by CsvReal and stay numbers.
std::string CsvField(std::string_view field);

// The fields of a line of the program's own tables, which quote nothing:
// the text between the separators, empty fields included ("a,,b" gives
// "a", "", "b").
std::vector<std::string_view> SplitFields(std::string_view line, char separator = ',');

// `v` with 21 significant digits, which give back the exact extended value,
// as printf's "%.21Lg" writes it in the C locale: always a '.', whatever the
// locale of the process.
std::string ExactReal(long double v);

// The shortest fixed-point decimal that reads back as `v` ("96", "72.27"),
// with a '.' whatever the locale.
std::string ShortestDecimal(double v);

// `v` with `decimals` digits after a '.', whatever the locale ("%.3Lf" in
// the C locale).
std::string FixedReal(long double v, int decimals);

// `v` for a CSV table: ExactReal, and always with a decimal point or an
// exponent, so that R and pandas read the column as real numbers even when
// a value is whole.
std::string CsvReal(long double v);

// The levels of the credible intervals the tools take (--level).
inline constexpr double kMinLevel = 0.5, kMaxLevel = 0.999;

// A level given as a plain decimal number within kMinLevel..kMaxLevel, kept
// as a double so that it prints back as given; nullopt otherwise.
std::optional<double> ParseLevel(std::string_view text);

// The shortest decimal text that reads back as `level` ("0.95").
std::string LevelText(double level);

// The local time now as ISO 8601 with milliseconds and offset,
// e.g. 2026-12-15T09:12:08.123+01:00.
std::string IsoLocalTimeNow();
// `secs` (since the epoch) and `milliseconds` in the same form, e.g.
// 2026-12-15T09:12:08.000+01:00.
std::string IsoLocalTime(std::time_t secs, int milliseconds = 0);

// The stamp in the names of a session's files: YYYYMMDD-HHMMSS, local time.
std::string FileStamp(std::time_t secs);
// The stamp of a start time as the files record it
// ("2026-12-15T09:12:08.123+01:00" gives 20261215-091208); nullopt when it
// is not such a time.
std::optional<std::string> FileStampOfTime(std::string_view iso);
// Seconds since an arbitrary origin of a stamp (to compare two of them);
// nullopt when it is not a stamp.
std::optional<long long> FileStampSeconds(std::string_view stamp);

} // namespace psi
