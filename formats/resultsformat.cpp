/*
 * Builds the results text in memory, and the short fixed-point texts shown in the summary. Each
 * record becomes four padded fields, and its x_value is looked up in the design from ixrec, not
 * stored in the record. The decimal separator is passed in by the caller, who can take it from the
 * user's locale with the function here; numbers are printed with a full stop first, which is then
 * swapped.
 */
#include "formats/resultsformat.h"

#include "model/model.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <langinfo.h>
#include <locale.h>

namespace psi {

namespace {

constexpr const char* kLineEnd = "\r\n";

// Pads on the left only. Text longer than the field is kept whole, which would make the line wider
// than the 40 characters the reader accepts.
void appendField(std::string& out, const std::string& s)
{
    if (s.size() < std::size_t(kResultsFieldWidth))
        out.append(std::size_t(kResultsFieldWidth) - s.size(), ' ');
    out += s;
}

// Fixed-point text with three decimals of the value rounded first to nine
// significant digits.
std::string xValueText(Real value, char separator)
{
    // With a comma as separator, 200 becomes "200", then "200.000", then "200,000".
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

void appendSeries(std::string& out, const char* header, SeriesRecords records, char separator, const Design& design)
{
    out += header;
    out += kLineEnd;
    for (std::size_t n = 1; n <= records.size(); ++n) {
        const TTrialRec& r = records[n - 1];
        appendField(out, std::to_string(n));
        appendField(out, std::to_string(r.irrec));
        appendField(out, std::to_string(r.ixrec));
        appendField(out, xValueText(design.x.value(r.ixrec), separator));
        out += kLineEnd;
    }
    out += "/";
    out += kLineEnd;
}

} // namespace

std::string FormatResultsText(SeriesRecords series1, SeriesRecords series2, char decimalSeparator,
                              const Design& design)
{
    // A digit or '-' would read as part of the number, and a space as padding. Bytes outside ASCII
    // fail one of the two bounds whether char is signed or not.
    const bool usable = decimalSeparator > ' ' && decimalSeparator < 127 && decimalSeparator != '-'
        && !(decimalSeparator >= '0' && decimalSeparator <= '9');
    const char separator = usable ? decimalSeparator : '.';
    std::string out;
    // 42 is four fields of 10 plus CR LF, so 87 lines reserve 3654 bytes, enough for two series of
    // 40 records.
    out.reserve(std::size_t(kResultsLines) * 42);
    for (const char* title : {" ", "irrec", "ixrec", "x_value"})
        appendField(out, title);
    out += kLineEnd;
    out += kLineEnd;
    appendSeries(out, "Series 1...", series1, separator, design);
    out += kLineEnd;
    appendSeries(out, "Series 2...", series2, separator, design);
    return out;
}

char LocaleDecimalSeparator()
{
    char separator = '.';
    // The empty name selects the locale from the environment. If it cannot be loaded the result is
    // null and the full stop stays.
    if (locale_t l = ::newlocale(LC_NUMERIC_MASK, "", locale_t(nullptr))) {
        const char* radix = ::nl_langinfo_l(RADIXCHAR, l);
        // The character is copied out before freelocale, since the string belongs to the locale. A
        // separator of several bytes fails the test on radix[1].
        if (radix && radix[0] > ' ' && radix[0] < 127 && radix[1] == '\0')
            separator = radix[0];
        ::freelocale(l);
    }
    return separator;
}

std::string FormatFixedText(Real value, int decimals, std::string_view separator)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(value));
    std::string text = buf;
    // With zero decimals there is no full stop to replace. The separator is a string, so it may be
    // longer than one byte.
    if (const std::size_t dot = text.find('.'); dot != std::string::npos)
        text.replace(dot, 1, separator);
    return text;
}

std::array<std::string, 3> SummaryLines(Real mean, Real sigma, Real jnd, Real crtrn, std::string_view separator,
                                        int standardPx, std::string_view unit)
{
    const std::string px(unit);
    // The unit follows the number without a space: a mean of 200.5 gives "Mean (PSE) =
    // 200.50pixels".
    return {
        "Mean (PSE) = " + FormatFixedText(mean, 2, separator) + px + "     Standard St.(St1) = "
            + std::to_string(standardPx) + px,
        "Sigma = " + FormatFixedText(sigma, 2, separator) + px + "   JND(75%) = " + FormatFixedText(jnd, 2, separator)
            + px,
        "Criterion = " + FormatFixedText(crtrn, 2, separator) + px,
    };
}

} // namespace psi
