/*
 * Turns a finished run into one RunAnalysis and renders that as text or CSV. AnalyzeRun does the
 * computing: it takes the run's design and prior, gets the combined estimates and joint posterior,
 * and derives from them the spread, the fits and the arcminute values. The other functions only
 * format what it stored, so they can be called in any order afterwards. The CSV header and row
 * functions are separate but share one column order, so a column added to one has to be added at
 * the same place in the other, under the same flags.
 */
#include "analysis/analysis.h"

#include "analysis/spread.h"
#include "formats/text.h"
#include "model/model.h"

namespace psi {

namespace {

// The four estimates in arcminutes when the display is known: the PSE is
// the length of a line, Sigma, JND and Criterion are differences of lengths.
std::optional<std::array<double, 4>> arcminOf(const TFinalEstimates& est, const DisplayGeometry& g)
{
    // The conversions below are dereferenced without a check of their own, so this return has to
    // come first.
    if (!g.known())
        return std::nullopt;
    return std::array<double, 4>{*ArcminOfLine(g, double(est.EstMean)), *ArcminOfPixels(g, double(est.EstSigma)),
                                 *ArcminOfPixels(g, double(est.EstJND)), *ArcminOfPixels(g, double(est.EstCrtrn))};
}

// These three lists fix the column order; EstimatesCsvRow writes its values in the same order
// without looking at the names.
const char* const kArcminColumns = "EstMean_arcmin,EstSigma_arcmin,EstJND_arcmin,EstCrtrn_arcmin";
const char* const kEdgeColumns = "EstMean_edge,EstSigma_edge,EstJND_edge,EstCrtrn_edge";
const char* const kFitColumns = "EstMean_s1,EstSigma_s1,EstJND_s1,EstCrtrn_s1,"
                                "EstMean_s2,EstSigma_s2,EstJND_s2,EstCrtrn_s2,Deviance,Deviance_p";

} // namespace

// Runs in dependency order: the estimates fill the marginals and the joint posterior, the
// intervals need the marginals, and the fit check needs both the estimates and the joint
// posterior.
RunAnalysis AnalyzeRun(const FinishedRun& run, double level, bool keepPosterior)
{
    // The engines' starting prior, on the grid of the run's procedure.
    const Design design = run.design();
    // Held in a named vector because ComputeFinalEstimates gets only a pointer into it.
    const std::vector<Real> prior = PriorOf(design);
    RunAnalysis a;
    TJointArrays joint;
    a.est = ComputeFinalEstimates(design, prior.data(), SeriesRecords(run.series1), SeriesRecords(run.series2),
                                  &joint);
    a.spread = ComputeIntervals(a.est.Marg, level);
    a.series = {FitSeries(design, run.series1, Real(level)), FitSeries(design, run.series2, Real(level))};
    // Has to run before the joint posterior is moved out below; CheckFit draws from it, lapse
    // dimension included.
    a.fit = CheckFit(design, run.series1, run.series2, a.est, joint.JointPost);
    // A procedure in visual angle estimates in arcmin already.
    if (run.procedure.unit == Procedure::Unit::Arcmin)
        a.arcmin = std::array<double, 4>{double(a.est.EstMean), double(a.est.EstSigma), double(a.est.EstJND),
                                         double(a.est.EstCrtrn)};
    else
        a.arcmin = arcminOf(a.est, run.recorded.geometry);
    // A joint posterior with a lapse grid holds one full block of grid points per lapse value.
    // With 1000 grid points, cell 2345 is grid point 345 at lapse index 2, and its mass is added
    // to cell 345. The result has the size that MeanSigmaPosterior and PosteriorAnswerBand index
    // by.
    if (keepPosterior && design.lapseGrid()) {
        // Over the grid: the lapse values summed out.
        const std::size_t grid = std::size_t(design.grid());
        a.jointPost.assign(grid, 0.0L);
        for (std::size_t c = 0; c < joint.JointPost.size(); ++c)
            a.jointPost[c % grid] += joint.JointPost[c];
    } else if (keepPosterior) {
        // Without a lapse grid the array is already one value per grid point, so it is moved
        // instead of copied; joint is not read after this.
        a.jointPost = std::move(joint.JointPost);
    }
    a.answered = run.answered;
    a.planned = run.planned;
    a.unfinished = run.unfinishedLabel();
    return a;
}

// Builds the text line by line, one name and one value each; blocks that do not apply to the run
// are left out, whereas the CSV row leaves their fields empty.
std::string EstimatesText(const RunAnalysis& a, const std::vector<std::string>& summaryLines, double level)
{
    std::string out = a.unfinished.empty() ? std::string() : a.unfinished + "\n";
    out += "EstMean " + ExactReal(a.est.EstMean) + "\nEstSigma " + ExactReal(a.est.EstSigma)
                      + "\nEstJND " + ExactReal(a.est.EstJND) + "\nEstCrtrn " + ExactReal(a.est.EstCrtrn) + "\n";
    for (const std::string& line : summaryLines)
        out += line + "\n";
    // SpreadLines ends each of its lines itself, so no line end is added here.
    out += "Level " + LevelText(level) + "\n" + SpreadLines(a.spread);
    // 1: more than 1 % of the marginal in the grid's first or last cell.
    const TSpread* spreads[] = {&a.spread.Mean, &a.spread.Sigma, &a.spread.JND, &a.spread.Crtrn};
    // Same order as spreads above; the loop pairs the two by index.
    const char* names[] = {"EstMean_edge", "EstSigma_edge", "EstJND_edge", "EstCrtrn_edge"};
    for (int c = 0; c < 4; ++c)
        out += std::string(names[c]) + (spreads[c]->edge ? " 1\n" : " 0\n");
    if (a.arcmin) {
        const std::array<double, 4>& m = *a.arcmin;
        out += "EstMean_arcmin " + ExactReal(m[0]) + "\nEstSigma_arcmin " + ExactReal(m[1]) + "\nEstJND_arcmin "
               + ExactReal(m[2]) + "\nEstCrtrn_arcmin " + ExactReal(m[3]) + "\n";
    }
    if (a.spread.hasLapse)
        out += "EstLapse " + ExactReal(a.est.EstLapse) + "\nEstLapse_sd " + CsvReal(a.spread.Lapse.sd)
               + "\nEstLapse_lo " + CsvReal(a.spread.Lapse.lo) + "\nEstLapse_hi " + CsvReal(a.spread.Lapse.hi)
               + "\n";
    return out;
}

// The lapse grid is tested first, so a fixed lapse rate is mentioned only when the design has no
// grid.
std::string ModelText(const Design& d)
{
    auto number = [](Real v) { return LevelText(static_cast<double>(v)); };  // the shortest decimal
    std::string out;
    if (d.lapseGrid())
        out = "lapse rate estimated on " + number(d.lapses.first) + " to " + number(d.lapses.last()) + " in steps of "
              + number(d.lapses.step) + (d.lapsePrior.empty() ? ", uniform prior" : ", given prior");
    else if (d.lapse != 0)
        out = "lapse rate fixed at " + number(d.lapse);
    else
        out = "no lapses";
    if (d.chooseBy == Design::ChooseBy::Marginal) {
        out += "; stimuli chosen for";
        const char* names[] = {" mean", " sigma", " criterion", " lapse"};
        // Bit b of interest stands for names[b]: an interest of 5 (bits 0 and 2) gives "; stimuli
        // chosen for mean criterion".
        for (unsigned b = 0; b < 4; ++b)
            if (d.interest & (1u << b))
                out += names[b];
    }
    return out;
}

// Gives 36 columns, 38 with partial, 40 with lapse and 42 with both. Pass the same two flags to
// every EstimatesCsvRow under this header, or the values shift against their names.
std::string EstimatesCsvHeader(bool partial, bool lapse)
{
    return std::string("file,EstMean,EstSigma,EstJND,EstCrtrn,Level,") + kSpreadColumns + "," + kArcminColumns
           + (partial ? ",Answers,Trials" : "") + "," + kEdgeColumns + "," + kFitColumns
           + (lapse ? ",EstLapse,EstLapse_sd,EstLapse_lo,EstLapse_hi" : "") + "\n";
}

std::string EstimatesCsvRow(const std::string& file, const RunAnalysis& a, double level, bool partial, bool lapse)
{
    std::string row = CsvField(file);
    for (const Real v : {a.est.EstMean, a.est.EstSigma, a.est.EstJND, a.est.EstCrtrn})
        row += ',' + CsvReal(v);
    // No comma between the two: SpreadCsv puts one before each of its values.
    row += ',' + LevelText(level) + SpreadCsv(a.spread);
    // An unknown display still writes four empty fields, so the columns behind keep their places.
    for (std::size_t c = 0; c < 4; ++c)
        row += ',' + (a.arcmin ? CsvReal((*a.arcmin)[c]) : std::string());
    if (partial)
        row += ',' + std::to_string(a.answered) + ',' + std::to_string(a.planned);
    for (const TSpread* s : {&a.spread.Mean, &a.spread.Sigma, &a.spread.JND, &a.spread.Crtrn})
        row += s->edge ? ",1" : ",0";
    for (const SeriesFit& s : a.series)
        for (const Real v : {s.est.EstMean, s.est.EstSigma, s.est.EstJND, s.est.EstCrtrn})
            row += ',' + CsvReal(v);
    row += ',' + CsvReal(a.fit.deviance) + ',' + FixedReal(Real(a.fit.p), 3);
    // The table may mix runs with and without a lapse grid. Each comma opens a field, so the four
    // commas below stand for the four empty lapse columns.
    if (lapse && a.spread.hasLapse)
        row += ',' + CsvReal(a.est.EstLapse) + ',' + CsvReal(a.spread.Lapse.sd) + ',' + CsvReal(a.spread.Lapse.lo) + ','
               + CsvReal(a.spread.Lapse.hi);
    else if (lapse)
        row += ",,,,";
    return row + "\n";
}

const char* const kTrialsCsvHeader = "file,series,record,ix,x_value,answer\n";

// Numbers the records from 1 within each series, while ix is written as stored. For example, the
// first record of the second series starts with the file name, then 2, 1.
std::string TrialsCsvRows(const std::string& file, const FinishedRun& run)
{
    const std::string name = CsvField(file);
    const Design design = run.design();  // the comparisons it ran
    std::string out;
    int series = 1;
    for (const auto* records : {&run.series1, &run.series2}) {
        for (std::size_t n = 0; n < records->size(); ++n) {
            const TTrialRec& r = (*records)[n];
            out += name + "," + std::to_string(series) + "," + std::to_string(n + 1) + "," + std::to_string(r.ixrec)
                   + "," + FixedReal(design.x.value(r.ixrec), 3) + "," + std::to_string(r.irrec) + "\n";
        }
        // Advanced outside the record loop, so an empty first series still leaves the second one
        // numbered 2.
        ++series;
    }
    return out;
}

} // namespace psi
