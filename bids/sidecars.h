#pragma once
// What the export writes besides the trial tables: the runs' _beh.json,
// the dataset's and the derivative's descriptions, the README, and each
// run's estimates with their sidecar.
#include "analysis/analysis.h"
#include "bids/files.h"
#include "bids/run.h"

#include <string>

namespace psi::bids::detail {

inline const std::string kDerivatives = "derivatives/psi3";
extern const char* const kReadme;

std::string behJson(const Run& run);
Json datasetDescription();
Json derivativeDescription();
std::string estimatesTsv(const std::string& behRel, const RunAnalysis& a);
std::string estimatesJson();

} // namespace psi::bids::detail
