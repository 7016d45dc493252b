#pragma once
// The analysis of a finished run (psi3-analyze): the final estimates over
// both series, computed from the 80 records exactly as at the end of the
// experiment (so they agree to the last digit with what the program
// showed), their posterior spread at a level, the estimates in arcminutes
// where the display is recorded, and the text and table rows the tool
// prints for them.  No Qt.
#include "analysis/fit.h"
#include "engine/final.h"
#include "engine/intervals.h"
#include "formats/finishedrun.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace psi {

struct RunAnalysis {
    TFinalEstimates est;
    TIntervals spread;
    // The four estimates in arcminutes, when the display is recorded.
    std::optional<std::array<double, 4>> arcmin;
    // The combined posterior (over the run's grid), when asked for.
    std::vector<Real> jointPost;
    // Each series alone, and the fit of the combined estimates to both.
    std::array<SeriesFit, 2> series;
    FitCheck fit;
    // The answers it holds of those its procedure was to run (fewer: an
    // unfinished run read with --partial), and the label that says so.
    int answered = 0, planned = 0;
    std::string unfinished;  // "unfinished: 50 of 80 answers", or empty
};

// Throws std::out_of_range for a record outside the grid.
RunAnalysis AnalyzeRun(const FinishedRun& run, double level, bool keepPosterior = false);

// The text of one run: the unfinished label (if it is), EstMean ...
// EstCrtrn, the summary's three lines, the level with the spread, the edge
// flags (EstMean_edge ... EstCrtrn_edge, 0 or 1), the arcminutes when
// known, and with a lapse grid EstLapse with its SD and interval.
std::string EstimatesText(const RunAnalysis& a, const std::vector<std::string>& summaryLines, double level);

// --csv: a header, then one row per run (each with its line end).
// With `partial` (--partial) two more columns: Answers and Trials.  Then
// the edge flags (EstMean_edge ... EstCrtrn_edge, 0 or 1), each series' four
// estimates (EstMean_s1 ... EstCrtrn_s2), Deviance and Deviance_p (three
// decimals: thousandths of kFitDraws draws), behind the older columns so
// that those keep their places.
// With `lapse` (a lapse grid in the model) four more: EstLapse, its SD and
// interval (empty for a run without the grid).
std::string EstimatesCsvHeader(bool partial = false, bool lapse = false);
std::string EstimatesCsvRow(const std::string& file, const RunAnalysis& a, double level, bool partial = false,
                            bool lapse = false);

// The model a run was analysed under, in words: "no lapses", "lapse rate
// fixed at 0.02", "lapse rate estimated on 0 to 0.06 in steps of 0.02,
// uniform prior", and the parameters the stimuli were chosen for.
std::string ModelText(const Design& d);

// --trials: a header, then one row per trial of both series.
extern const char* const kTrialsCsvHeader;
std::string TrialsCsvRows(const std::string& file, const FinishedRun& run);

} // namespace psi
