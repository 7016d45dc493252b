#pragma once
// The results file's text, without Qt: the one definition of its format.
//
// A title line, an empty line, "Series 1...", the 40 records of series 1,
// "/", an empty line, "Series 2...", the 40 records of series 2, "/"; 87
// lines, each ended by CR LF.  Every line of records is four right-aligned
// fields of 10 characters: the record number, irrec, ixrec and x_value with
// three decimals.  The reader (resultsreader.h) accepts exactly this.
#include "records.h"

#include <string>

namespace psi {

inline constexpr int kResultsFieldWidth = 10;
inline constexpr int kResultsLines = 87;

// `decimalSeparator` must be one printable ASCII character other than a
// digit or '-'; anything else gives a full stop.
std::string FormatResultsText(SeriesRecords series1, SeriesRecords series2, char decimalSeparator = '.');

} // namespace psi
