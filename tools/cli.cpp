/*
 * Turns text into checked numbers and values into safe output text for command-line tools. The
 * parsers take the whole string or return nullopt, so a caller never gets a value from a partly
 * valid argument. The functions share no state of their own, though ParseReal and FlushChecked
 * both reset errno before the library call whose result they judge.
 */
#include "cli.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace psi::cli {

std::string Printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the b < 0x20 test;
        // as unsigned they are copied unchanged, which keeps UTF-8 intact.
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

std::optional<std::uint64_t> ParseCount(std::string_view text, std::uint64_t max)
{
    // UINT64_MAX has 20 digits, so longer text is refused, even if it is only padded with leading
    // zeros.
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t v = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With v =
        // 1844674407370955161, digit 5 still fits and digit 6 is refused.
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
    // The shape is checked first: strtold alone would also take leading
    // spaces, "inf", "nan" and hexadecimal numbers.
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
    // Digits may stand on either side of the point, so "5." and ".5" pass, while "-" and "." do
    // not.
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

    const std::string copy(text);
    errno = 0;
    char* end = nullptr;
    const long double v = std::strtold(copy.c_str(), &end);
    // strtold follows the locale's decimal point, so it may stop early at '.'; the end check
    // catches that. ERANGE refuses values such as 1e99999.
    if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::string CsvField(std::string_view field)
{
    const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos
                       || (!field.empty() && (field.front() == ' ' || field.back() == ' '));
    if (!quote)
        return std::string(field);
    std::string out = "\"";
    for (const char ch : field) {
        if (ch == '"')
            out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

std::string CsvReal(long double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.21Lg", v);
    std::string out = text;
    // Keeps whole numbers recognisable as reals: 3 becomes "3.0", while "1e+30", "inf" and "nan"
    // contain one of these letters and stay as they are.
    if (out.find_first_of(".eni") == std::string::npos)
        out += ".0";
    return out;
}

bool FlushChecked(std::FILE* out, std::string& reason)
{
    errno = 0;
    // ferror also reports an earlier failed write that this flush no longer sees; errno may then
    // be 0, hence the general text below.
    if (std::fflush(out) == 0 && !std::ferror(out))
        return true;
    reason = errno ? std::strerror(errno) : "write error";
    return false;
}

} // namespace psi::cli
