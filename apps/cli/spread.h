#pragma once
// The credible intervals as the tools print them: the --level option, and
// the SD and interval columns of their CSV tables and text.  No Qt.
#include "engine/intervals.h"

#include <optional>
#include <string>
#include <string_view>

namespace psi::cli {

// The levels --level takes.
inline constexpr double kMinLevel = 0.5, kMaxLevel = 0.999;

// A level given as a plain decimal number within kMinLevel..kMaxLevel, kept
// as a double so that it prints back as given; nullopt otherwise.
std::optional<double> ParseLevel(std::string_view text);

// The shortest decimal text that reads back as `level` ("0.95").
std::string LevelText(double level);

// "EstMean_sd,EstMean_lo,EstMean_hi,EstSigma_sd,...,EstCrtrn_hi"
extern const char* const kSpreadColumns;

// The twelve values of kSpreadColumns, each after a comma, as CsvReal.
std::string SpreadCsv(const TIntervals& r);

// The same as text lines "EstMean_sd VALUE", each value as in the CSV.
std::string SpreadLines(const TIntervals& r);

} // namespace psi::cli
