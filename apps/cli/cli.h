#pragma once
// What the command-line tools share: CLI11's refusals in the tools' own
// words, strict parsing of option values, file names made safe for
// messages, CSV fields, and checked standard output.  No Qt.
//
// CLI11 reads the structure of a command line (options, flags, file
// arguments, which options exclude or need others, --help, --version);
// the values are read afterwards by ParseCount, ParseReal and ParseLevel,
// which take plain decimal numbers only.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace CLI {
class App;
class ParseError;
} // namespace CLI

namespace psi::cli {

// A command line that CLI11 refused, taken apart so that each tool can say
// it in its own words.  `text` is the usual wording, the part of the
// message after "PROGRAM: "; names and values in it are escaped (Printable).
struct UsageError {
    enum class Kind {
        UnknownOption,       // "unknown option '--bogus'"
        UnexpectedArgument,  // "unexpected argument 'word'"
        MissingValue,        // "--mean needs a value"
        FlagWithValue,       // "--csv takes no value" (--csv=x)
        Excluded,            // "--csv and --trials cannot go together"
        Needed,              // "--threads goes with --runs"
        Other,               // CLI11's own text
    };
    Kind kind = Kind::Other;
    std::string option;  // the option or argument at fault, as given
    std::string other;   // Excluded and Needed: the option it excludes or needs
    std::string text;
};
UsageError DescribeParseError(const CLI::App& app, const CLI::ParseError& error);

// The tools' refusal of a command line: "PROGRAM: MESSAGE (see --help)" on
// standard error, then exit status 2.
[[noreturn]] void ExitWithUsageError(const char* program, const std::string& message);

// `text` with every control character (and DEL) written as an escape:
// \n, \r, \t, or \xHH.  A backslash is doubled, so the escape is unambiguous.
// File names and option values are passed through it before they appear in
// a message, so that a name cannot break a line or send terminal commands.
std::string Printable(std::string_view text);

// A whole number of decimal digits only (no sign, no spaces, no "0x"), at
// most `max`; nullopt otherwise.
std::optional<std::uint64_t> ParseCount(std::string_view text, std::uint64_t max = UINT64_MAX);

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

// `v` with 21 significant digits, which give back the exact extended value,
// as printf's "%.21Lg" writes it in the C locale: always a '.', whatever the
// locale of the process.
std::string ExactReal(long double v);

// `v` with `decimals` digits after a '.', whatever the locale ("%.3Lf" in
// the C locale).
std::string FixedReal(long double v, int decimals);

// `v` for a CSV table: ExactReal, and always with a decimal point or an
// exponent, so that R and pandas read the column as real numbers even when
// a value is whole.
std::string CsvReal(long double v);

// printf to standard output.  A failed write is noted with its reason, so
// that FlushChecked can still name it after later writes and flushes have
// cleared errno.  The tools write standard output only from the main thread.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Flushes `out` and says whether everything written to it so far reached
// the system; on failure `reason` is the system's reason (for standard
// output, that of its first failed write).
bool FlushChecked(std::FILE* out, std::string& reason);

} // namespace psi::cli
