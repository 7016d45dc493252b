#pragma once
// What psi3-analyze draws: the summary plot as a PNG (--plot) and the PDF
// report (--report), and the summary's three text lines as the window
// writes them.  Two builds of the same interface: with Qt (pictures.cpp,
// drawn with the windows' own drawing code) and without (nopictures.cpp,
// which draws nothing and says so through Available()).  No Qt here.
#include "analysis/analysis.h"
#include "engine/final.h"
#include "engine/intervals.h"
#include "formats/finishedrun.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace psi {

// The summary's three text lines as the window writes them, with the
// locale's decimal separator.
std::vector<std::string> SummaryPlotText(const TFinalEstimates& est, int standardPx = 200, const char* unit = "pixels");

class Pictures {
public:
    // Whether this build draws at all.
    static bool Available();

    // Starts drawing without a screen; `program` is the process's name.
    explicit Pictures(char* program);
    ~Pictures();
    Pictures(const Pictures&) = delete;
    Pictures& operator=(const Pictures&) = delete;

    // Writes the summary plot of `est` to `path` as a whole; on failure
    // the message ("cannot write the plot to ...").
    // (Its grid, standard and whether it is unfinished are `run`'s.)
    std::optional<std::string> writePlot(const std::string& path, const FinishedRun& run, const TFinalEstimates& est);

    // A run for the report; `a` keeps its combined posterior.  Each page
    // names the run as a BIDS export of the runs added would (bids::RunLabels).
    void addReportRun(const FinishedRun& run, const RunAnalysis& a);
    bool hasReportRuns() const;
    // Writes the report of the runs added, as writePlot.
    std::optional<std::string> writeReport(const std::string& path);

    // The report of one run alone, as bytes, for the BIDS derivative: the
    // same run gives the same bytes (the C locale's numbers, no time of
    // writing), named `label` as in the dataset.  Empty in a build that does not draw.
    std::string runReport(const FinishedRun& run, const RunAnalysis& a, const std::string& label);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace psi
