#include "formats/text.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace psi {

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

std::vector<std::string_view> SplitFields(std::string_view line, char separator)
{
    std::vector<std::string_view> fields;
    for (std::size_t from = 0;;) {
        const std::size_t at = line.find(separator, from);
        fields.push_back(line.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos)
            return fields;
        from = at + 1;
    }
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

std::optional<double> ParseLevel(std::string_view text)
{
    const std::optional<long double> v = ParseReal(text);
    if (!v || !(*v >= kMinLevel && *v <= kMaxLevel))
        return std::nullopt;
    return static_cast<double>(*v);
}

std::string LevelText(double level)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, level).ptr;
    return std::string(text, end);
}

std::string IsoLocalTimeNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return IsoLocalTime(secs, static_cast<int>(ms));
}

std::string IsoLocalTime(std::time_t secs, int ms)
{
    std::tm local {};
    ::localtime_r(&secs, &local);
    char date[32];
    char zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);  // +hhmm
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03d%.3s:%.2s", date, ms, zone, zone + 3);
    return out;
}

} // namespace psi
