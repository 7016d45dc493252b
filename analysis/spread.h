#pragma once
// The credible intervals as psi3-analyze prints them: the SD and interval
// columns of its CSV table and its text.  No Qt.
#include "engine/intervals.h"

#include <string>

namespace psi {

// "EstMean_sd,EstMean_lo,EstMean_hi,EstSigma_sd,...,EstCrtrn_hi"
extern const char* const kSpreadColumns;

// The twelve values of kSpreadColumns, each after a comma, as CsvReal.
std::string SpreadCsv(const TIntervals& r);

// The same as text lines "EstMean_sd VALUE", each value as in the CSV.
std::string SpreadLines(const TIntervals& r);

} // namespace psi
