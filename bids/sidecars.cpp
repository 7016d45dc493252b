/*
 * Builds in memory the JSON descriptions, the README text and the one-row estimates table that go
 * into a BIDS dataset beside a run's trial data. What concerns one run comes from its Run or
 * RunAnalysis: the trial sidecar is the data file's own sidecar, parsed and rewritten key by key,
 * with the display turned into SI units by the length helpers. The dataset-level texts take no
 * run, so they come out the same for each export by one build. Objects are ordered JSON, so the
 * order of the assignments is the order of the keys in the output. Nothing here touches a file;
 * the results are returned as strings or Json values.
 */
#include "bids/sidecars.h"

#include "generated/version.h"
#include "analysis/analysis.h"
#include "bids/files.h"
#include "bids/tables.h"
#include "formats/sidecar.h"

#include <charconv>

namespace psi::bids::detail {

// `value` moved `places` decimal places to the right of its point: the
// double nearest to the decimal the shortest text of `value` gives, so that
// 531.3 mm is written as 0.5313 m (value / 1000 would be 0.5313000000000001).
double metres(double value, int places)
{
    // The shortest scientific text of a double takes at most 24 characters, so the buffer cannot
    // run out and the end pointer is all that is needed from to_chars.
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    std::string text(buf, end);
    // Only the exponent changes, so no digit is rounded: 531.3 prints as 5.313e+02, stoi reads +02
    // as 2, 2 - 3 gives 5.313e-1, and that parses to 0.5313. The value has to be finite, as the
    // text of an infinity has no exponent and stoi would throw.
    const std::size_t e = text.find('e');
    text = text.substr(0, e) + "e" + std::to_string(std::stoi(text.substr(e + 1)) - places);
    double out = 0;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}
// Three places, as 1 m is 1000 mm: 298.9 becomes 0.2989.
double metresOfMm(double mm) { return metres(mm, 3); }

// A length known when above 0, in metres; else null.
Json metresOr(double value, int places)
{
    // Zero and negative lengths give null, and so does NaN, since it compares false. A viewing
    // distance of 57 cm with two places gives 0.57.
    return value > 0 ? Json(metres(value, places)) : Json(nullptr);
}

// BIDS's StimulusPresentation, in SI units, null for what is not recorded.
// The screen's size needs its height, which only the system reports: it is
// given when the width used is the reported one.
Json stimulusPresentation(const StoredSessionInfo& info)
{
    const DisplayGeometry& g = info.geometry;
    // The widths are compared exactly: the reported height belongs to the reported width, and
    // beside any other width it would describe a screen that does not exist. With 531.3 mm used
    // and reported and a height of 298.9 mm, ScreenSize is [0.5313, 0.2989]; with 520 mm used it
    // is null.
    const bool reportedSize = g.widthMm > 0 && g.widthMm == g.reportedWidthMm && g.reportedHeightMm > 0;
    // A braced list of pairs that each start with a string becomes a JSON object. The nulls are
    // wrapped in Json so that both arms of each conditional have the same type.
    return Json{
        {"OperatingSystem", nullptr},  // not recorded with the session
        {"SoftwareName", "psi3"},
        {"SoftwareVersion", info.version},
        {"ProcedureName", info.procedure.name},
        {"ProcedureSHA256", info.procedureSha256},
        {"ScreenDistance", metresOr(g.viewingDistanceCm, 2)},
        {"ScreenRefreshRate", g.refreshHz > 0 ? Json(g.refreshHz) : Json(nullptr)},
        {"ScreenResolution", g.widthPx > 0 && g.heightPx > 0 ? Json::array({g.widthPx, g.heightPx}) : Json(nullptr)},
        {"ScreenSize", reportedSize ? Json::array({metresOfMm(g.widthMm), metresOfMm(g.reportedHeightMm)}) : Json(nullptr)},
    };
}

// The _beh.json: the data file's own column description (the task, the
// procedure, every column) with the display as StimulusPresentation, the
// data file it came from and response_time.  What StimulusPresentation
// holds is not repeated; what it has no key for stays, in metres.
std::string behJson(const Run& run)
{
    // Parsed back from text into ordered JSON, so the loop below meets the keys in the order the
    // data file's sidecar has them.
    const Json sidecar = Json::parse(FormatJsonSidecar(run.info));
    const DisplayGeometry& g = run.info.geometry;
    Json j = Json::object();
    for (const auto& [key, value] : sidecar.items()) {
        // These three come back inside StimulusPresentation, which is written when the loop meets
        // DisplayGeometry; a sidecar without that key would lose them.
        if (key == "SoftwareName" || key == "SoftwareVersion" || key == "ProcedureSHA256")
            continue;
        // One key becomes three here. ScreenWidthForVisualAngle is the width in use, whatever its
        // source, while ReportedScreenSize keeps the system's own figures even where ScreenSize is
        // null because the two widths differ.
        if (key == "DisplayGeometry") {
            j["StimulusPresentation"] = stimulusPresentation(run.info);
            j["ScreenWidthForVisualAngle"] = metresOr(g.widthMm, 3);
            j["ReportedScreenSize"] = g.reportedWidthMm > 0 && g.reportedHeightMm > 0
                ? Json::array({metresOfMm(g.reportedWidthMm), metresOfMm(g.reportedHeightMm)})
                : Json(nullptr);
            continue;
        }
        j[key] = value;
        // loadRun puts the label from the options into run.participant but leaves run.info as it
        // was read, so the sidecar's own value can be empty. Assigning again keeps the key's
        // place.
        if (key == "Participant")
            j[key] = run.participant;  // also when --participant gave it
        // Just the file's name, so the folders of the machine that ran the export stay out of the
        // dataset.
        if (key == "StartTime")
            j["SourceFile"] = leafOf(run.file);
        // Added right after response_ms, the place behTsv gives the column in the table.
        if (key == "response_ms")
            j["response_time"] = {{"LongName", "Response time"},
                                  {"Description", "response_ms in seconds."},
                                  {"Units", "s"}};
    }
    return j.dump(2) + "\n";
}

// ---------------------------------------------------------------------------
// The dataset's own files.

const char* const kBidsVersion = "1.9.0";

// The version is that of the program doing the export; the one that recorded a run is
// info.version, in StimulusPresentation.
Json generatedBy(const char* description)
{
    // BIDS wants a list of generators here, so even a single one is wrapped in an array.
    return Json::array({Json{{"Name", "psi3"}, {"Version", PSI3_VERSION}, {"Description", description}}});
}

Json datasetDescription()
{
    Json j = Json::object();
    j["Name"] = "psi3 line-length discrimination";
    j["BIDSVersion"] = kBidsVersion;
    j["DatasetType"] = "raw";
    j["GeneratedBy"] = generatedBy("psi3-analyze --bids: the trial data files of psi3");
    return j;
}

// BIDS treats a derivative as a dataset of its own, so it gets its own description, with another
// type and name than the raw one.
Json derivativeDescription()
{
    Json j = Json::object();
    j["Name"] = "psi3 line-length discrimination: estimates and reports";
    j["BIDSVersion"] = kBidsVersion;
    j["DatasetType"] = "derivative";
    j["GeneratedBy"] = generatedBy("psi3-analyze --bids: the final estimates of each run over both series, their "
                                   "posterior SDs and credible intervals, and the run's report");
    return j;
}

// The figures in this text (line lengths, 2 series of 40 making 80 trials) are plain literals: a
// change to the experiment has to be made here by hand.
const char* const kReadme =
    "psi3: line-length discrimination\n"
    "================================\n"
    "\n"
    "Behavioural data of the psi3 experiment (task \"linelength\"): the observer\n"
    "compares a 200-pixel standard line with a comparison line of 170..230 pixels\n"
    "and answers \"St.1 > St.2\", \"St.1 = St.2\" or \"St.1 < St.2\".  Two interleaved\n"
    "series of 40 trials are driven by a Bayesian adaptive method (minimum\n"
    "expected entropy over a grid of Mean x Sigma x Criterion).\n"
    "\n"
    "Each run is one experiment of 80 trials, exported from psi3's trial data\n"
    "file by psi3-analyze --bids: sub-<p>/[ses-<s>/]beh/*_beh.tsv holds one row\n"
    "per trial, and the _beh.json beside it describes every column and names\n"
    "the data file and start time of the run; the scans.tsv of its session (or\n"
    "participant) gives its start as acq_time.  participants.tsv says which\n"
    "participants are simulated observers (psi3-simulate).\n"
    "\n"
    "derivatives/psi3/ holds for each run its final estimates (PSE, Sigma, JND,\n"
    "Criterion) with posterior SDs and credible intervals, and its report.\n";

// One column's description in a BIDS sidecar.
Json described(const std::string& longName, const std::string& description, const char* units = "")
{
    Json j = {{"LongName", longName}, {"Description", description}};
    // Tests the first character, so units may be empty, which leaves the key out, but not null.
    if (*units)
        j["Units"] = units;
    return j;
}

// ---------------------------------------------------------------------------
// The derivative: each run's estimates, as psi3-analyze --csv gives them.

// One row: the columns of psi3-analyze --csv, "file" the run's _beh.tsv
// below ROOT, "n/a" for arcminutes of an unknown display.
std::string estimatesTsv(const std::string& behRel, const RunAnalysis& a)
{
    std::string header = EstimatesCsvHeader();
    std::string row = EstimatesCsvRow(behRel, a, double(kDefaultLevel));
    // Without this the line feed would go into the splitting as part of the last cell.
    header.pop_back();  // their LF
    row.pop_back();
    return tsvLine(cellsOfCsv(header)) + tsvLine(cellsOfCsv(row));
}

// Readers match a description to its column by name, so the keys built here have to equal the
// header cells that estimatesTsv writes.
std::string estimatesJson()
{
    Json j = Json::object();
    j["Description"] = "The final estimates of the run over both series, as psi3 computes them at the end of the "
                       "experiment (posterior means over the grid of Mean x Sigma x Criterion), with the posterior "
                       "SD and the equal-tailed credible interval of each.";
    j["file"] = described("Run", "The run's _beh.tsv, relative to the root of the raw dataset.");
    // The column name is also the stem of the suffixed keys. The meaning is set after "Posterior
    // mean of " and followed by a full stop or a comma, so it is a phrase without end punctuation.
    struct Parameter {
        const char* column;
        const char* name;
        const char* meaning;
    };
    // Each entry yields eight keys: the plain column, _sd, _lo, _hi, _arcmin, _edge, _s1 and _s2.
    // A new parameter therefore needs just one entry here, if the table has all eight columns for
    // it.
    const Parameter parameters[] = {
        {"EstMean", "PSE", "the point of subjective equality: the comparison length that looks as long as the "
                           "standard (the model's Mean)"},
        {"EstSigma", "Sigma", "the SD of the observer's noise (the model's Sigma)"},
        {"EstJND", "JND", "the 75 % just noticeable difference, Sigma x 0.67449"},
        {"EstCrtrn", "Criterion", "the model's Criterion, the difference within which the observer answers "
                                  "\"St.1 = St.2\""},
    };
    // One loop for each group of suffixes, not one loop over everything, so that the keys stay
    // grouped: all four estimates, then Level, then the spreads.
    for (const Parameter& p : parameters)
        j[p.column] = described(std::string(p.name) + " estimate", std::string("Posterior mean of ") + p.meaning + ".",
                                "pixel");
    j["Level"] = described("Credible level", "Level of the credible intervals (_lo, _hi).");
    for (const Parameter& p : parameters) {
        const std::string c = p.column;
        j[c + "_sd"] = described(std::string(p.name) + " SD", "Posterior standard deviation of " + c + ".", "pixel");
        j[c + "_lo"] = described(std::string(p.name) + " interval, lower end",
                                 "Lower end of the equal-tailed credible interval of " + c + " at Level.", "pixel");
        j[c + "_hi"] = described(std::string(p.name) + " interval, upper end",
                                 "Upper end of the equal-tailed credible interval of " + c + " at Level.", "pixel");
    }
    for (const Parameter& p : parameters)
        j[std::string(p.column) + "_arcmin"] =
            described(std::string(p.name) + " in minutes of arc",
                      std::string(p.column) + " as visual angle (the PSE as a drawn line, the others as differences "
                                              "of lengths); n/a when the display is not recorded.",
                      "arcmin");
    // A flag of 0 or 1, so no units are passed and the key is left out.
    for (const Parameter& p : parameters)
        j[std::string(p.column) + "_edge"] =
            described(std::string(p.name) + " at the grid's edge",
                      "1 when more than 1 % of the marginal posterior of " + std::string(p.column)
                          + " lies in the first or last cell of its grid: the true value may lie beyond the grid, "
                            "and the estimate and its interval are then more certain than the answers are; else 0.");
    // The series is the outer loop: EstMean_s1 to EstCrtrn_s1 come first, then the same four for
    // series 2.
    for (const char* series : {"1", "2"})
        for (const Parameter& p : parameters)
            j[std::string(p.column) + "_s" + series] =
                described(std::string(p.name) + " estimate of series " + series,
                          std::string("Posterior mean of ") + p.meaning + ", from the answers of series " + series
                              + " alone (the prior times that series' likelihood).",
                          "pixel");
    j["Deviance"] = described("Deviance",
                              "Deviance of the answer counts of both series, pooled per comparison length, at the "
                              "posterior means of Mean, Sigma and Criterion, against the saturated model (each "
                              "comparison's observed shares of the three answers).");
    // The number of draws and the seed are put in from the constants, so the text follows when
    // they change.
    j["Deviance_p"] = described(
        "Posterior-predictive p-value of the deviance",
        "Share of " + std::to_string(kFitDraws) + " parameter sets drawn from the combined posterior (fixed seed "
            + std::to_string(kFitSeed) + ") for which answers simulated at the run's comparisons, with its "
            "numbers of trials, have a deviance at the drawn parameters at least that of the run's answers. "
            "Below 0.05 the model does not describe the answers well (lapses, a changing observer).");
    return j.dump(2) + "\n";
}

} // namespace psi::bids::detail
