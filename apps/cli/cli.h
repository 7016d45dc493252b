#pragma once
// What the command-line tools share: CLI11's refusals in the tools' own
// words, and checked standard output.  No Qt.
//
// CLI11 reads the structure of a command line (options, flags, file
// arguments, which options exclude or need others, --help, --version);
// the values are read afterwards by ParseCount, ParseReal and ParseLevel
// (formats/text.h), which take plain decimal numbers only.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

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

// What a tool's library throws to stop the program: its message (without
// "PROGRAM: "), the exit status, and whether it refuses the command line
// (then followed by " (see --help)").  Thrown, not exited, so that unit
// tests see the refusal.
class Refusal : public std::runtime_error {
public:
    enum class Kind { Usage, Input, Failure };  // status 2, 2, 1
    Refusal(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }
    int status() const { return kind_ == Kind::Failure ? 1 : 2; }

private:
    Kind kind_;
};
[[noreturn]] inline void RefuseUsage(const std::string& message) { throw Refusal(Refusal::Kind::Usage, message); }

// Says the refusal on standard error, as ExitWithUsageError for a usage
// refusal, and gives its exit status.
int Report(const char* program, const Refusal& refusal);

// Help and version: `text` on standard output; gives the exit status, 1
// with "PROGRAM: standard output: REASON" when it could not be written.
int PrintText(const char* program, const std::string& text);

// printf to standard output.  A failed write is noted with its reason, so
// that FlushChecked can still name it after later writes and flushes have
// cleared errno.  The tools write standard output only from the main thread.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Flushes `out` and says whether everything written to it so far reached
// the system; on failure `reason` is the system's reason (for standard
// output, that of its first failed write).
bool FlushChecked(std::FILE* out, std::string& reason);

} // namespace psi::cli
