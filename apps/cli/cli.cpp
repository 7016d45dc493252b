#include "apps/cli/cli.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace psi::cli {

std::string Printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (ch == '\\')
            out += "\\\\";
        else if (ch == '\n')
            out += "\\n";
        else if (ch == '\r')
            out += "\\r";
        else if (ch == '\t')
            out += "\\t";
        else if (b < 0x20 || b == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else
            out += ch;
    }
    return out;
}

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

std::optional<std::uint64_t> ParseCount(std::string_view text, std::uint64_t max)
{
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t v = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        v = v * 10 + digit;
    }
    if (v > max)
        return std::nullopt;
    return v;
}

std::optional<long double> ParseReal(std::string_view text)
{
    // The shape is checked first: from_chars alone would also take "inf"
    // and "nan".
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        return i - from;
    };
    if (i < text.size() && text[i] == '-')
        ++i;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0)
        return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '-' || text[i] == '+'))
            ++i;
        if (digits() == 0)
            return std::nullopt;
    }
    if (i != text.size())
        return std::nullopt;

    // from_chars reads '.' whatever the locale (strtold would want the
    // locale's decimal mark, a ',' once Qt has set a German locale).
    long double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::string CsvField(std::string_view field)
{
    // What spreadsheets evaluate as a formula (OWASP, "CSV Injection").
    const bool formula = !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
    const bool quote = formula || field.find_first_of(",\"\r\n") != std::string_view::npos
                       || (!field.empty() && (field.front() == ' ' || field.back() == ' '));
    if (!quote)
        return std::string(field);
    std::string out = formula ? "\"'" : "\"";
    for (const char ch : field) {
        if (ch == '"')
            out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

std::string ExactReal(long double v)
{
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 21);
    return ec == std::errc() ? std::string(text, end) : std::string("nan");
}

std::string FixedReal(long double v, int decimals)
{
    char text[128];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, decimals);
    return ec == std::errc() ? std::string(text, end) : ExactReal(v);
}

std::string CsvReal(long double v)
{
    std::string out = ExactReal(v);
    if (out.find_first_of(".eni") == std::string::npos)
        out += ".0";
    return out;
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

} // namespace psi::cli
