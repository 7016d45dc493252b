/*
 * Converts between text and the values the program's files hold: numbers, CSV fields, times and
 * text made fit to show. The number readers accept only a text that matches in full and return
 * nullopt otherwise, leaving the message to the caller. Fractions go through from_chars and
 * to_chars, so the locale has no say in them. Some functions are layers over others: ParseLevel
 * over ParseReal, ParseSignedDecimal over ParsePlainDecimal, CsvReal over ExactReal. They share no
 * state, so they can be called in any order.
 */
#include "formats/text.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace psi {

bool IsInvisibleControl(char32_t c)
{
    // Cc, Zl, Zp, then the format characters (Cf), as Qt 6.4 knows them
    // (Unicode 14; tests/ui/printable_test compares the two).
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029)
        return true;
    static constexpr std::pair<char32_t, char32_t> kFormat[] = {
        {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},
        {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},   {0x200b, 0x200f},   {0x202a, 0x202e},
        {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
        {0x110cd, 0x110cd}, {0x13430, 0x13438}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
        {0xe0020, 0xe007f}};
    // Both ends of a range are included, and a single character is a range with equal ends.
    for (const auto& [first, last] : kFormat)
        if (c >= first && c <= last)
            return true;
    return false;
}

std::string CodePointName(char32_t c)
{
    // Room enough for any 32-bit value: "U+" and eight digits. Shorter ones are padded to four, so
    // 0x7f is named U+007F.
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
    return name;
}

// Decodes only the character at the start of the text and returns it with its length in bytes, so
// that a caller can step over it. An empty text or a sequence cut short gives nullopt.
std::optional<std::pair<char32_t, std::size_t>> DecodeUtf8(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80)
        return std::make_pair(char32_t(b0), std::size_t(1));
    const std::size_t n = b0 >= 0xf0 && b0 <= 0xf4 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc2 && b0 < 0xe0 ? 2 : 0;
    if (n == 0 || text.size() < n)
        return std::nullopt;
    // The mask keeps the payload bits of the lead byte, and each following byte adds six more. E2
    // 80 8E starts as 2, becomes 0x80 and ends as 0x200E.
    char32_t c = b0 & (0x7f >> n);
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xc0) != 0x80)
            return std::nullopt;
        c = (c << 6) | (b & 0x3f);
    }
    // No overlong forms, no surrogates, nothing beyond U+10FFFF.
    const char32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (c < least || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff)
        return std::nullopt;
    return std::make_pair(c, n);
}

std::string JsonRefusal(std::string_view expected, std::string_view reason)
{
    return "not " + std::string(expected) + ": " + std::string(reason);
}

// Makes control characters visible and copies the rest, including bytes above 0x7f that do not
// decode.
std::string Printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x80) {
            // A whole character that would hide or turn text is named.
            if (const auto decoded = DecodeUtf8(text.substr(i)); decoded && IsInvisibleControl(decoded->first)) {
                out += CodePointName(decoded->first);
                // Skips all but one byte of the character; the loop's own ++i takes the last.
                i += decoded->second - 1;
                continue;
            }
        }
        // The backslash is doubled so that a literal backslash followed by n in the text cannot be
        // mistaken for an escaped line feed.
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
            // Two hex digits, high half first: the byte 0x1b becomes \x1b.
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else
            out += ch;
    }
    return out;
}

// Numbers in the program's files and on its command lines are read with
// from_chars, which ignores the locale: a German or French desktop must not
// turn "813.500" into "813,500" or refuse to read it back.

std::optional<int> ParseInt(std::string_view text)
{
    int v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Overflow shows in ec, and trailing characters in p stopping short of the end. "-0" is
    // refused by name because from_chars would read it as 0.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || text == "-0")
        return std::nullopt;
    return v;
}

std::optional<double> ParsePlainDecimal(std::string_view text)
{
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    // Digits are required on both sides of a point, so "5." and ".5" are refused, as are signs and
    // exponents. Without a point, whole is the entire text and fraction is empty.
    if (text.size() > 400 || whole.empty() || !std::all_of(whole.begin(), whole.end(), isDigit)
        || (point != std::string_view::npos && fraction.empty())
        || !std::all_of(fraction.begin(), fraction.end(), isDigit))
        return std::nullopt;
    double v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::optional<double> ParseSignedDecimal(std::string_view text)
{
    if (!text.empty() && text[0] == '-') {
        const auto v = ParsePlainDecimal(text.substr(1));
        // The rest goes through the unsigned reader, so "--1" fails there, and "-0.00" is caught
        // here by its value.
        if (!v || *v == 0)
            return std::nullopt;  // never "-0"
        return -*v;
    }
    return ParsePlainDecimal(text);
}

std::optional<std::uint64_t> ParseCount(std::string_view text, std::uint64_t max)
{
    // The largest 64-bit value has 20 digits, so a longer text is refused, even one padded with
    // zeros.
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t v = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        // Tested before multiplying, because afterwards the sum would already have wrapped.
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
    // Counts the digits on both sides of the point together, so "5." and ".5" pass here but "."
    // alone does not. A leading plus sign is not accepted.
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
        // An exponent mark needs at least one digit after it: "1e" and "1e-" are refused.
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
    // Spaces at either end also call for quotes, since some readers would trim them.
    const bool quote = formula || field.find_first_of(",\"\r\n") != std::string_view::npos
                       || (!field.empty() && (field.front() == ' ' || field.back() == ' '));
    if (!quote)
        return std::string(field);
    // The apostrophe makes a spreadsheet take the field as text: =1+1 becomes "'=1+1". A leading
    // minus counts as a formula too, so a negative number passed through here would gain the
    // apostrophe.
    std::string out = formula ? "\"'" : "\"";
    for (const char ch : field) {
        // A quote inside the field is doubled, the CSV way of writing one.
        if (ch == '"')
            out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

// Gives one field more than there are separators: "a,,b" has an empty second field, and an empty
// line gives one empty field. Quotes have no meaning here. The fields are views into line, which
// must outlive them.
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
    // 21 significant digits are enough to read a long double with a 64-bit mantissa back to the
    // same value. Trailing zeros are dropped, so 0.5 stays "0.5".
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 21);
    return ec == std::errc() ? std::string(text, end) : std::string("nan");
}

std::string FixedReal(long double v, int decimals)
{
    char text[128];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, decimals);
    // A value whose fixed form does not fit in the buffer, such as 1e200, is written by ExactReal
    // instead.
    return ec == std::errc() ? std::string(text, end) : ExactReal(v);
}

std::string CsvReal(long double v)
{
    std::string out = ExactReal(v);
    // Marks whole numbers as real ones: 3 becomes "3.0". A text with a point or an exponent, or
    // one that is "nan" or "inf", is left alone.
    if (out.find_first_of(".eni") == std::string::npos)
        out += ".0";
    return out;
}

std::optional<double> ParseLevel(std::string_view text)
{
    // Compared as the double it is kept as: "0.999" read as a long double
    // lies just above the double bound 0.999, and is the bound all the same.
    const std::optional<long double> v = ParseReal(text);
    if (!v)
        return std::nullopt;
    const double level = static_cast<double>(*v);
    // Both bounds are allowed; the negated form would also refuse a NaN.
    if (!(level >= kMinLevel && level <= kMaxLevel))
        return std::nullopt;
    return level;
}

std::string ShortestDecimal(double v)
{
    char buf[400];
    // Without a precision to_chars writes the fewest digits that read back to the same double, and
    // the fixed format rules out an exponent. The buffer holds the longest such text, several
    // hundred characters for the largest and smallest doubles.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

std::string LevelText(double level)
{
    char text[32];
    // Also the shortest text, but free to use an exponent where that is shorter: 0.00001 becomes
    // "1e-05". No double needs more than 24 characters, so the buffer is large enough.
    const auto end = std::to_chars(text, text + sizeof text, level).ptr;
    return std::string(text, end);
}

std::string IsoLocalTimeNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // Taken from the same reading of the clock as secs, so the milliseconds belong to that second.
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
    // strftime gives the offset without a colon; the first three characters and the two after them
    // are joined with one, so +0530 becomes +05:30. ms must be 0 to 999 to keep three digits.
    std::snprintf(out, sizeof out, "%s.%03d%.3s:%.2s", date, ms, zone, zone + 3);
    return out;
}

std::string FileStamp(std::time_t secs)
{
    std::tm local {};
    ::localtime_r(&secs, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return buf;
}

namespace {

// Whether s holds digits where `pattern` has '9' and the same character
// elsewhere.
bool fitsPattern(std::string_view s, std::string_view pattern)
{
    // The sizes are compared first because std::equal would otherwise read past the end of a
    // shorter pattern.
    return s.size() == pattern.size() && std::equal(s.begin(), s.end(), pattern.begin(), [](char c, char p) {
               return p == '9' ? c >= '0' && c <= '9' : c == p;
           });
}

} // namespace

std::optional<std::string> FileStampOfTime(std::string_view iso)
{
    // Only the first 19 characters, down to the seconds, are used; milliseconds and offset are
    // ignored. The stamp therefore keeps the local time as written, in the form FileStamp gives.
    if (iso.size() < 19 || !fitsPattern(iso.substr(0, 19), "9999-99-99T99:99:99"))
        return std::nullopt;
    std::string stamp;
    for (const char c : iso.substr(0, 19)) {
        if (c >= '0' && c <= '9')
            stamp += c;
        // The T comes after the eight digits of the date and turns into the stamp's hyphen; the
        // date's hyphens and the colons are dropped.
        if (stamp.size() == 8 && c == 'T')
            stamp += '-';
    }
    return stamp;
}

std::optional<long long> FileStampSeconds(std::string_view stamp)
{
    if (!fitsPattern(stamp, "99999999-999999"))
        return std::nullopt;
    // The dereference relies on the pattern check above, which leaves only digits at these places.
    auto field = [&](std::size_t at, std::size_t n) { return static_cast<int>(*ParseCount(stamp.substr(at, n))); };
    std::tm t{};
    // std::tm counts years from 1900 and months from 0.
    t.tm_year = field(0, 4) - 1900;
    t.tm_mon = field(4, 2) - 1;
    t.tm_mday = field(6, 2);
    t.tm_hour = field(9, 2);
    t.tm_min = field(11, 2);
    t.tm_sec = field(13, 2);
    // Reads the fields as if they were UTC, so no daylight saving rule shifts them. The result
    // serves to compare stamps with each other and is not the true moment of a local time. Only
    // the shape was checked, and timegm carries a field that is too large into the next one.
    return static_cast<long long>(::timegm(&t));
}

} // namespace psi
