// The build without Qt draws nothing: psi3-analyze refuses --plot and
// --report before it gets here.
#include "pictures/pictures.h"

#include "formats/resultsformat.h"

namespace psi {

// Empty but complete: the defaulted destructor below destroys a unique_ptr to State, which does
// not compile while State is only declared.
struct Pictures::State {};

// Plain text needs no Qt, so this build still produces the real lines.
std::vector<std::string> SummaryPlotText(const TFinalEstimates& est, int standardPx, const char* unit)
{
    const std::string separator(1, LocaleDecimalSeparator());
    const auto lines = SummaryLines(est.EstMean, est.EstSigma, est.EstJND, est.EstCrtrn, separator, standardPx, unit);
    return {lines.begin(), lines.end()};
}

bool Pictures::Available()
{
    return false;
}

// state_ stays null here; no method below may dereference it.
Pictures::Pictures(char*) {}
Pictures::~Pictures() = default;

std::optional<std::string> Pictures::writePlot(const std::string&, const FinishedRun&, const TFinalEstimates&)
{
    // A returned message means failure; nullopt would report a plot as written.
    return "no drawing in this build";
}

// The run is dropped, which keeps hasReportRuns() false.
void Pictures::addReportRun(const FinishedRun&, const RunAnalysis&) {}

bool Pictures::hasReportRuns() const
{
    return false;
}

std::optional<std::string> Pictures::writeReport(const std::string&)
{
    return "no drawing in this build";
}

std::string Pictures::runReport(const FinishedRun&, const RunAnalysis&, const std::string&)
{
    return {};
}

} // namespace psi
