/*
 * Turns the bytes of a results file back into two series of records, or into one message about the
 * first thing wrong. The bytes are read with a size limit and cut into lines; a parser then walks
 * the lines in order and hands record lines to a field checker. The lines are views into the
 * bytes, so the buffer must outlive the parsing. Checks run from coarse to fine, so later steps
 * rely on the characters, widths and ranges tested earlier.
 */
#include "results/resultsreader.h"

#include "results/smallfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace psi {

namespace {

// Must match the title line of FormatResultsText character for character: ten blanks, then three
// names right-aligned in ten characters each.
constexpr std::string_view kTitle = "               irrec     ixrec   x_value";
constexpr std::size_t kFieldWidth = 10;
constexpr std::size_t kRecordWidth = 4 * kFieldWidth;
// A results file has 3438 bytes (87 lines ended by CR LF; 3351 with LF only);
// anything much larger is something else.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// Puts the line number in front of the message; ReadResultsFile adds the path before that, giving
// for example "run.txt:3: ...".
std::string at(std::size_t line, const std::string& what)
{
    return std::to_string(line) + ": " + what;
}

// Cuts the quotation after 60 characters, so that a very long line does not swamp the message.
std::string quoted(std::string_view s)
{
    constexpr std::size_t kMax = 60;
    std::string out(1, '"');
    out.append(s.substr(0, kMax));
    if (s.size() > kMax)
        out.append("...");
    out.push_back('"');
    return out;
}

// Cuts the text into lines, each ended by LF or CR LF.  Only printable ASCII
// may stand inside a line.
bool splitLines(std::string_view bytes, std::vector<std::string_view>& lines, std::string& error)
{
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Finished lines are already in the vector, so the line being cut is one further, counted
        // from 1.
        const std::size_t number = lines.size() + 1;
        const std::size_t end = bytes.find('\n', pos);
        std::string_view line = bytes.substr(pos, end == std::string_view::npos ? std::string_view::npos
                                                                                : end - pos);
        // One CR is dropped, and only in front of an LF. Any other CR stays in the line and is
        // refused below as byte 0x0D.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        for (std::size_t c = 0; c < line.size(); ++c) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and the
            // message would print them wrongly.
            const auto b = static_cast<unsigned char>(line[c]);
            if (b < 0x20 || b > 0x7e) {
                char what[80];
                std::snprintf(what, sizeof what, "unexpected byte 0x%02X in column %zu", unsigned(b),
                              c + 1);
                error = at(number, what);
                return false;
            }
        }
        if (end == std::string_view::npos) {
            error = at(number, "no line end after the last line (is the file cut off?)");
            return false;
        }
        lines.push_back(line);
        pos = end + 1;
    }
    // Empty input also gets here, with no lines; the parser then reports the empty file.
    return true;
}

// A whole number written as the program writes it: optional minus sign,
// digits, no leading zeros, no plus sign.
std::optional<long long> wholeNumber(std::string_view token)
{
    const bool negative = !token.empty() && token[0] == '-';
    const std::string_view digits = negative ? token.substr(1) : token;
    // Twelve digits at most keep the value below 10^12, so the sum below cannot overflow a long
    // long.
    if (digits.empty() || digits.size() > 12)
        return std::nullopt;
    long long v = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        v = v * 10 + (ch - '0');
    }
    // Refuses "007" and "-0" but accepts a plain "0".
    if ((digits.size() > 1 && digits[0] == '0') || (negative && v == 0))
        return std::nullopt;
    return negative ? -v : v;
}

// One record line; `what` says what is wrong.
bool parseRecord(std::string_view line, int expectedNumber, TTrialRec& rec, std::string& what)
{
    // The exact width comes first because the fields are cut at fixed offsets: with 40 characters,
    // the four cuts at 0, 10, 20 and 30 stay inside the line.
    if (line.size() != kRecordWidth) {
        what = "a record line has " + std::to_string(kRecordWidth)
               + " characters (four fields of 10), this one has " + std::to_string(line.size())
               + ": " + quoted(line);
        return false;
    }
    static constexpr const char* kNames[4] = {"record number", "irrec", "ixrec", "x_value"};
    std::string_view tokens[4];
    for (std::size_t f = 0; f < 4; ++f) {
        std::string_view field = line.substr(f * kFieldWidth, kFieldWidth);
        const std::size_t first = field.find_first_not_of(' ');
        if (first == std::string_view::npos) {
            what = std::string("the ") + kNames[f] + " field is empty";
            return false;
        }
        tokens[f] = field.substr(first);
        // The leading blanks are gone, so a blank found here is inside or behind the value: "1 2"
        // and "12 " both fail.
        if (tokens[f].find(' ') != std::string_view::npos) {
            what = std::string("the ") + kNames[f] + " field " + quoted(field)
                   + " is not one right-aligned value";
            return false;
        }
    }
    long long values[3];
    for (std::size_t f = 0; f < 3; ++f) {
        const std::optional<long long> v = wholeNumber(tokens[f]);
        if (!v) {
            what = std::string(kNames[f]) + " " + quoted(tokens[f]) + " is not a whole number";
            return false;
        }
        values[f] = *v;
    }
    if (values[0] != expectedNumber) {
        what = "record number " + std::to_string(values[0]) + " where "
               + std::to_string(expectedNumber) + " was expected";
        return false;
    }
    if (values[1] < -1 || values[1] > 1) {
        what = "irrec " + std::to_string(values[1]) + " is not -1, 0 or 1";
        return false;
    }
    if (values[2] < 0 || values[2] > kNX - 1) {
        what = "ixrec " + std::to_string(values[2]) + " is outside 0.." + std::to_string(kNX - 1);
        return false;
    }

    // x_value: a whole number, '.' or ',', three digits.
    const std::string_view x = tokens[3];
    // The shortest valid text is "0.000", five characters; testing the size first keeps the index
    // size - 4 in range. For "170.000" the separator is at index 3, "170" is the whole number and
    // "000" the decimals.
    const bool shaped = x.size() >= 5 && (x[x.size() - 4] == '.' || x[x.size() - 4] == ',')
                        && wholeNumber(x.substr(0, x.size() - 4)).has_value()
                        && x.substr(x.size() - 3).find_first_not_of("0123456789")
                               == std::string_view::npos;
    if (!shaped || x[0] == '-') {
        what = "x_value " + quoted(x) + " is not a length with three decimals";
        return false;
    }
    // The grid's lengths are whole pixels.
    const std::string expected =
        std::to_string(static_cast<int>(XValue(static_cast<int>(values[2])))) + x[x.size() - 4] + "000";
    // The expected text borrows the separator found in the field, so only the digits are compared.
    // With ixrec 5 the length is 170 + 2*5, and both "180.000" and "180,000" pass.
    if (x != expected) {
        what = "x_value " + std::string(x) + " does not match ixrec " + std::to_string(values[2])
               + " (" + expected + ")";
        return false;
    }
    // Stored only after all four fields have passed; the range checks above make the narrowing to
    // int lossless.
    rec.irrec = static_cast<int>(values[1]);
    rec.ixrec = static_cast<int>(values[2]);
    return true;
}

// Walks the lines with one cursor. A line is passed only once it is accepted, so on failure the
// cursor still points at the offending line and gives its number. It keeps references to the lines
// and the error text, which must outlive it.
class Parser {
public:
    Parser(const std::vector<std::string_view>& lines, std::string& error)
        : lines_(lines), error_(error)
    {
    }

    // The whole line must equal `want`; `description` serves only the error message.
    bool text(std::string_view want, const std::string& description)
    {
        if (!available(description))
            return false;
        if (lines_[next_] != want)
            return fail("expected " + description + ", found " + quoted(lines_[next_]));
        ++next_;
        return true;
    }

    bool series(int number, std::array<TTrialRec, kTrialsPerSeries>& records)
    {
        const std::string name = "series " + std::to_string(number);
        if (!text("Series " + std::to_string(number) + "...",
                  "\"Series " + std::to_string(number) + "...\""))
            return false;
        for (int n = 1; n <= kTrialsPerSeries; ++n) {
            if (!available("record " + std::to_string(n) + " of " + name))
                return false;
            const std::string_view line = lines_[next_];
            // Tested before the record is parsed, so that a short series is reported as such and
            // not as a line of wrong width. A "/" in place of record 13 gives "ends after 12 of
            // its 40 records".
            if (line == "/")
                return fail(name + " ends after " + std::to_string(n - 1) + " of its "
                            + std::to_string(kTrialsPerSeries) + " records");
            std::string what;
            if (!parseRecord(line, n, records[std::size_t(n - 1)], what))
                return fail(what);
            ++next_;
        }
        return text("/", "\"/\" after the 40 records of " + name);
    }

    bool end()
    {
        if (next_ < lines_.size())
            return fail("unexpected text after the end of series 2: " + quoted(lines_[next_]));
        return true;
    }

private:
    // Must succeed before lines_[next_] is read. When the lines have run out, the number reported
    // is that of the line after the last one.
    bool available(const std::string& description)
    {
        if (next_ < lines_.size())
            return true;
        error_ = at(next_ + 1, (lines_.empty() ? "the file is empty; expected " : "the file ends here; expected ")
                                   + description);
        return false;
    }
    bool fail(const std::string& what)
    {
        error_ = at(next_ + 1, what);
        return false;
    }

    const std::vector<std::string_view>& lines_;
    std::string& error_;
    // Index from 0 of the next line to check; messages add 1.
    std::size_t next_ = 0;
};

} // namespace

bool ParseResultsFile(std::string_view bytes, ResultsFileData& data, std::string& error)
{
    std::vector<std::string_view> lines;
    if (!splitLines(bytes, lines, error))
        return false;
    Parser p(lines, error);
    // The chain stops at the first failure, so the message of that step is not overwritten. Series
    // 1 may be filled by then even though the file is refused.
    return p.text(kTitle, "the title line")
           && p.text("", "an empty line") && p.series(1, data.series1)
           && p.text("", "an empty line") && p.series(2, data.series2) && p.end();
}

bool ReadResultsFile(const std::string& path, ResultsFileData& data, std::string& error)
{
    auto fail = [&](const std::string& reason) {
        error = path + ": " + reason;
        return false;
    };
    std::string reason;
    const std::optional<std::string> read = ReadBoundedFile(path, kMaxFileBytes, &reason);
    // rfind with position 0 tests whether the reason starts with "more than ". This depends on the
    // wording of ReadBoundedFile: if that changes, the hint about the size is lost.
    if (!read)
        return fail(reason.rfind("more than ", 0) == 0 ? reason + ", too large for a results file" : reason);
    const std::string& bytes = *read;
    if (!ParseResultsFile(bytes, data, error)) {
        // No blank after the colon, because the message already starts with the line number.
        error = path + ":" + error;
        return false;
    }
    return true;
}

} // namespace psi
