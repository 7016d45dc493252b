/*
 * Parses the text of a results file strictly and stops at the first deviation with an exception
 * that starts with the line number. The bytes are first cut into lines, then a parser walks them
 * in file order with a single cursor, and each record line is checked field by field against the
 * design. The lines are views into the caller's bytes, so those must stay alive until parsing
 * ends; the returned records hold plain numbers.
 */
#include "formats/resultsreader.h"

#include <cstdio>
#include <algorithm>
#include <optional>
#include <vector>

namespace psi {

namespace {

// Must equal what the writer produces for its four titles, each right-aligned in 10 characters;
// the first is blank.
constexpr std::string_view kTitle = "               irrec     ixrec   x_value";
constexpr std::size_t kFieldWidth = 10;
constexpr std::size_t kRecordWidth = 4 * kFieldWidth;

// Every refusal ends here. The number comes first so that a caller can put "PATH:" in front of it.
[[noreturn]] void refuse(std::size_t line, const std::string& what)
{
    throw ResultsFileError(std::to_string(line) + ": " + what);
}

std::string quoted(std::string_view s)
{
    // Keeps messages short: beyond 60 characters the text is cut and marked with dots.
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
std::vector<std::string_view> splitLines(std::string_view bytes)
{
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t number = lines.size() + 1;
        const std::size_t end = bytes.find('\n', pos);
        std::string_view line = bytes.substr(pos, end == std::string_view::npos ? std::string_view::npos
                                                                                : end - pos);
        // Only one CR is taken off; a second one, or one inside the line, is refused below as an
        // unexpected byte.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        for (std::size_t c = 0; c < line.size(); ++c) {
            // Without the cast, bytes from 0x80 up could be negative where char is signed, and the
            // message would show the wrong value.
            const auto b = static_cast<unsigned char>(line[c]);
            if (b < 0x20 || b > 0x7e) {
                char what[80];
                std::snprintf(what, sizeof what, "unexpected byte 0x%02X in column %zu", unsigned(b),
                              c + 1);
                refuse(number, what);
            }
        }
        // Even a final "/" needs its line end, so a file cut short within its last line is
        // noticed. Empty input never enters the loop and gives no lines.
        if (end == std::string_view::npos)
            refuse(number, "no line end after the last line (is the file cut off?)");
        lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

// A whole number written as the program writes it: optional minus sign,
// digits, no leading zeros, no plus sign.
std::optional<long long> wholeNumber(std::string_view token)
{
    const bool negative = !token.empty() && token[0] == '-';
    const std::string_view digits = negative ? token.substr(1) : token;
    // Twelve digits at most keep the sum below 10^12, so it cannot overflow a long long. A lone
    // "-" leaves no digits and is refused too.
    if (digits.empty() || digits.size() > 12)
        return std::nullopt;
    long long v = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        v = v * 10 + (ch - '0');
    }
    // Refuses forms such as "007" and "-0", leaving one spelling for each number.
    if ((digits.size() > 1 && digits[0] == '0') || (negative && v == 0))
        return std::nullopt;
    return negative ? -v : v;
}

// One record line, line `number` of the file.
TTrialRec parseRecord(std::string_view line, std::size_t number, int expectedNumber, const Design& design)
{
    auto fail = [number](const std::string& what) { refuse(number, what); };
    // The exact width comes first, because the substr calls below cut four full fields out of the
    // line.
    if (line.size() != kRecordWidth)
        fail("a record line has " + std::to_string(kRecordWidth)
             + " characters (four fields of 10), this one has " + std::to_string(line.size())
             + ": " + quoted(line));
    static constexpr const char* kNames[4] = {"record number", "irrec", "ixrec", "x_value"};
    std::string_view tokens[4];
    for (std::size_t f = 0; f < 4; ++f) {
        std::string_view field = line.substr(f * kFieldWidth, kFieldWidth);
        const std::size_t first = field.find_first_not_of(' ');
        if (first == std::string_view::npos)
            fail(std::string("the ") + kNames[f] + " field is empty");
        tokens[f] = field.substr(first);
        // Leading blanks are gone by now, so a remaining space means the value is not flush right,
        // as in "12   ", or that there are two values.
        if (tokens[f].find(' ') != std::string_view::npos)
            fail(std::string("the ") + kNames[f] + " field " + quoted(field)
                 + " is not one right-aligned value");
    }
    long long values[3];
    for (std::size_t f = 0; f < 3; ++f) {
        const std::optional<long long> v = wholeNumber(tokens[f]);
        if (!v)
            fail(std::string(kNames[f]) + " " + quoted(tokens[f]) + " is not a whole number");
        values[f] = *v;
    }
    if (values[0] != expectedNumber)
        fail("record number " + std::to_string(values[0]) + " where " + std::to_string(expectedNumber)
             + " was expected");
    if (values[1] < -1 || values[1] > 1)
        fail("irrec " + std::to_string(values[1]) + " is not -1, 0 or 1");
    // This must precede the use of ixrec in design.x.value below. Together with the irrec check it
    // also makes the later casts to int lossless.
    if (values[2] < 0 || values[2] > design.x.n - 1)
        fail("ixrec " + std::to_string(values[2]) + " is outside 0.." + std::to_string(design.x.n - 1));

    // x_value: a whole number, '.' or ',', three digits.
    const std::string_view x = tokens[3];
    // The length test guards the indexing: five characters are the least, as in "5.000". For
    // "200.000" the character at 7 - 4 = 3 is the separator, "200" the whole part and "000" the
    // decimals.
    const bool shaped = x.size() >= 5 && (x[x.size() - 4] == '.' || x[x.size() - 4] == ',')
                        && wholeNumber(x.substr(0, x.size() - 4)).has_value()
                        && x.substr(x.size() - 3).find_first_not_of("0123456789")
                               == std::string_view::npos;
    // wholeNumber accepts a minus sign, so a negative length has to be refused here.
    if (!shaped || x[0] == '-')
        fail("x_value " + quoted(x) + " is not a length with three decimals");
    // The comparisons are whole pixels.
    const std::string expected =
        std::to_string(static_cast<int>(design.x.value(static_cast<int>(values[2])))) + x[x.size() - 4] + "000";
    // The expected text borrows the separator found in this field, so full stop and comma both
    // pass. In the default design ixrec 15 is 170 + 15 * 2 = 200, so "200.000" passes and
    // "202.000" is refused.
    if (x != expected)
        fail("x_value " + std::string(x) + " does not match ixrec " + std::to_string(values[2]) + " ("
             + expected + ")");
    TTrialRec rec;
    rec.irrec = static_cast<int>(values[1]);
    rec.ixrec = static_cast<int>(values[2]);
    return rec;
}

// Walks the lines with next_, the index of the first unread line. It keeps references to the lines
// and the design, so both must outlive it.
class Parser {
public:
    Parser(const std::vector<std::string_view>& lines, const Design& design, bool fewerAllowed)
        : lines_(lines), design_(design), fewerAllowed_(fewerAllowed)
    {
    }

    void text(std::string_view want, const std::string& description)
    {
        // Checked before indexing, since next_ may already be past the last line. On a mismatch
        // next_ stays put, so the message names the offending line.
        available(description);
        if (lines_[next_] != want)
            fail("expected " + description + ", found " + quoted(lines_[next_]));
        ++next_;
    }

    void series(int number, std::vector<TTrialRec>& records)
    {
        const std::string name = "series " + std::to_string(number);
        const int most = design_.trialsPerSeries;
        text("Series " + std::to_string(number) + "...", "\"Series " + std::to_string(number) + "...\"");
        records.clear();
        for (int n = 1; n <= most; ++n) {
            available("record " + std::to_string(n) + " of " + name);
            const std::string_view line = lines_[next_];
            // A short series is accepted only if allowed and only after at least one record. The
            // break leaves "/" unread for the check after the loop.
            if (line == "/" && fewerAllowed_ && n > 1)
                break;
            if (line == "/")
                fail(name + " ends after " + std::to_string(n - 1) + " of its " + std::to_string(most) + " records");
            records.push_back(parseRecord(line, next_ + 1, n, design_));
            ++next_;
        }
        // Reached after a full series as well, so with 40 trials a 41st record is refused here.
        text("/", "\"/\" after the " + std::to_string(records.size()) + " records of " + name);
    }

    void end()
    {
        // Any further line counts, even an empty one.
        if (next_ < lines_.size())
            fail("unexpected text after the end of series 2: " + quoted(lines_[next_]));
    }

private:
    void available(const std::string& description)
    {
        if (next_ >= lines_.size())
            fail((lines_.empty() ? "the file is empty; expected " : "the file ends here; expected ")
                 + description);
    }
    [[noreturn]] void fail(const std::string& what) { refuse(next_ + 1, what); }

    const std::vector<std::string_view>& lines_;
    const Design& design_;
    bool fewerAllowed_;
    std::size_t next_ = 0;
};

} // namespace

ResultsFileData ParseResultsFile(std::string_view bytes, const Design& design, bool fewerAllowed)
{
    const std::vector<std::string_view> lines = splitLines(bytes);
    Parser p(lines, design, fewerAllowed);
    ResultsFileData data;
    // The calls follow the order of the file, as each moves the cursor on for the next. Both
    // series must be present even when fewer records are allowed.
    p.text(kTitle, "the title line");
    p.text("", "an empty line");
    p.series(1, data.series1);
    p.text("", "an empty line");
    p.series(2, data.series2);
    p.end();
    return data;
}

} // namespace psi
