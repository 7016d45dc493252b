#pragma once
// The results file's text, without Qt: the one definition of its format.
//
// A title line, an empty line, "Series 1...", the 40 records of series 1,
// "/", an empty line, "Series 2...", the 40 records of series 2, "/"; 87
// lines, each ended by CR LF.  Every line of records is four right-aligned
// fields of 10 characters: the record number, irrec, ixrec and x_value with
// three decimals.  The reader (resultsreader.h) accepts exactly this.
#include "model/records.h"

#include <array>
#include <string>
#include <string_view>

namespace psi {

inline constexpr int kResultsFieldWidth = 10;
inline constexpr int kResultsLines = 87;

// `decimalSeparator` must be one printable ASCII character other than a
// digit or '-'; anything else gives a full stop.
// x_value is the comparison of `design` (the default's unless given); each
// series has as many records as it ran.
std::string FormatResultsText(SeriesRecords series1, SeriesRecords series2, char decimalSeparator = '.',
                              const Design& design = DefaultDesign());

// The decimal separator of the user's numeric locale (LC_ALL, LC_NUMERIC,
// LANG) if it is one ASCII character, else a full stop; for programs without
// Qt.  The process's own locale is left as it is.
char LocaleDecimalSeparator();

// Fixed-point text with ASCII digits and sign, `decimals` decimals and
// `separator` in place of the full stop.
std::string FormatFixedText(Real value, int decimals, std::string_view separator);

// The three text lines of the summary: Mean (PSE) and the standard, Sigma and
// the 75 % JND, Criterion; values with two decimals, in pixels unless the
// procedure's lengths are in another `unit` ("arcmin").
std::array<std::string, 3> SummaryLines(Real mean, Real sigma, Real jnd, Real crtrn, std::string_view separator,
                                        int standardPx = 200, std::string_view unit = "pixels");

} // namespace psi
