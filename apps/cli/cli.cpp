#include "apps/cli/cli.h"

#include "formats/text.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace psi::cli {

UsageError DescribeParseError(const CLI::App& app, const CLI::ParseError& error)
{
    using Kind = UsageError::Kind;
    UsageError u;
    const std::string what = error.what();
    // The texts taken apart below are those of CLI11 2.1; one that does not
    // fit is passed on as it is (Kind::Other).
    if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
        // Everything CLI11 could not place, in the order given: the first
        // is named, as a person reads the line from the left.
        const std::vector<std::string> rest = app.remaining();
        if (!rest.empty()) {
            u.option = rest.front();
            const bool looksLikeOption = u.option.size() > 1 && u.option[0] == '-';
            u.kind = looksLikeOption ? Kind::UnknownOption : Kind::UnexpectedArgument;
            u.text = std::string(looksLikeOption ? "unknown option '" : "unexpected argument '")
                     + Printable(u.option) + "'";
        }
    } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
        // "--mean: 1 required TEXT missing": the value is missing (also
        // for "--mean=").  "csv was given a disallowed flag override":
        // "--csv=x" gave a flag a value.
        static constexpr std::string_view kFlagValue = " was given a disallowed flag override";
        const std::size_t colon = what.find(": ");
        if (what.ends_with(kFlagValue)) {
            const std::string name = what.substr(0, what.size() - kFlagValue.size());
            u.kind = Kind::FlagWithValue;
            u.option = (name.size() == 1 ? "-" : "--") + name;
            u.text = Printable(u.option) + " takes no value";
        } else if (colon != std::string::npos && what.ends_with(" missing")
                   && what.find(" required ", colon) != std::string::npos) {
            u.kind = Kind::MissingValue;
            u.option = what.substr(0, colon);
            u.text = Printable(u.option) + " needs a value";
        }
    } else if (dynamic_cast<const CLI::ExcludesError*>(&error) || dynamic_cast<const CLI::RequiresError*>(&error)) {
        // "--csv excludes --trials", "--threads requires --runs"
        const bool excludes = dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr;
        const std::string_view verb = excludes ? " excludes " : " requires ";
        const std::size_t at = what.find(verb);
        if (at != std::string::npos) {
            u.kind = excludes ? Kind::Excluded : Kind::Needed;
            u.option = what.substr(0, at);
            u.other = what.substr(at + verb.size());
            u.text = excludes ? Printable(u.option) + " and " + Printable(u.other) + " cannot go together"
                              : Printable(u.option) + " goes with " + Printable(u.other);
        }
    }
    if (u.text.empty())
        u.text = Printable(what);
    return u;
}

namespace {
// The reason of the first failed write to standard output (0: none yet).
int firstStdoutError = 0;
} // namespace

void Print(const char* format, ...)
{
    const bool failedBefore = std::ferror(stdout) != 0;
    std::va_list args;
    va_start(args, format);
    errno = 0;
    const int n = std::vfprintf(stdout, format, args);
    const int err = errno;
    va_end(args);
    if ((n < 0 || std::ferror(stdout)) && !failedBefore && firstStdoutError == 0)
        firstStdoutError = err;
}

bool FlushChecked(std::FILE* out, std::string& reason)
{
    errno = 0;
    const bool flushed = std::fflush(out) == 0;
    const int err = errno;
    if (flushed && !std::ferror(out))
        return true;
    if (out == stdout && firstStdoutError != 0)
        reason = std::strerror(firstStdoutError);
    else
        reason = err ? std::strerror(err) : "write error";
    return false;
}

void ExitWithUsageError(const char* program, const std::string& message)
{
    std::fprintf(stderr, "%s: %s (see --help)\n", program, message.c_str());
    std::exit(2);
}

int Report(const char* program, const Refusal& refusal)
{
    std::fprintf(stderr, "%s: %s%s\n", program, refusal.what(),
                 refusal.kind() == Refusal::Kind::Usage ? " (see --help)" : "");
    return refusal.status();
}

int PrintText(const char* program, const std::string& text)
{
    Print("%s", text.c_str());
    std::string reason;
    if (FlushChecked(stdout, reason))
        return 0;
    std::fprintf(stderr, "%s: standard output: %s\n", program, reason.c_str());
    return 1;
}

} // namespace psi::cli
