/*
 * Builds the text of a results file in memory: a title line, then two series blocks laid out the
 * same way by one helper. Each value becomes text, is padded into a right-aligned column and joins
 * one growing string. The decimal separator is checked once at the entry point, so the helpers use
 * it as given.
 */
#include "resultsformat.h"

#include "model.h"

#include <cstdio>
#include <cstdlib>

namespace psi {

namespace {

constexpr const char* kLineEnd = "\r\n";

void appendField(std::string& out, const std::string& s)
{
    // A value longer than the column is added uncut, which makes the line longer than 40
    // characters and the reader refuse it.
    if (s.size() < std::size_t(kResultsFieldWidth))
        out.append(std::size_t(kResultsFieldWidth) - s.size(), ' ');
    out += s;
}

// Fixed-point text with three decimals of the value rounded first to nine
// significant digits.
std::string xValueText(Real value, char separator)
{
    char nine[64];
    std::snprintf(nine, sizeof nine, "%.9g", static_cast<double>(value));
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", std::strtod(nine, nullptr));
    std::string s = text;
    for (char& c : s)
        if (c == '.')
            c = separator;
    return s;
}

void appendSeries(std::string& out, const char* header, SeriesRecords records, char separator)
{
    out += header;
    out += kLineEnd;
    for (int n = 1; n <= kTrialsPerSeries; ++n) {
        const TTrialRec& r = records[std::size_t(n - 1)];
        appendField(out, std::to_string(n));
        appendField(out, std::to_string(r.irrec));
        appendField(out, std::to_string(r.ixrec));
        appendField(out, xValueText(XValue(r.ixrec), separator));
        out += kLineEnd;
    }
    out += "/";
    out += kLineEnd;
}

} // namespace

std::string FormatResultsText(SeriesRecords series1, SeriesRecords series2, char decimalSeparator)
{
    // Where char is signed, a byte above 127 is negative and fails the first test; where it is
    // unsigned, the second test stops it.
    const bool usable = decimalSeparator > ' ' && decimalSeparator < 127 && decimalSeparator != '-'
        && !(decimalSeparator >= '0' && decimalSeparator <= '9');
    const char separator = usable ? decimalSeparator : '.';
    std::string out;
    // A record line takes 4 * 10 characters plus CR LF, so 42 is the longest normal line and the
    // string need not grow.
    out.reserve(std::size_t(kResultsLines) * 42);
    // The record number column has no name: its single blank is padded to ten, and the reader's
    // title constant starts with those blanks.
    for (const char* title : {" ", "irrec", "ixrec", "x_value"})
        appendField(out, title);
    out += kLineEnd;
    out += kLineEnd;
    appendSeries(out, "Series 1...", series1, separator);
    out += kLineEnd;
    appendSeries(out, "Series 2...", series2, separator);
    return out;
}

} // namespace psi
