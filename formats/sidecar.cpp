/*
 * Writes the JSON description that goes beside a trial data file and reads back the part of it
 * that a reader of the data needs. TrialColumns builds the per-column texts from the procedure,
 * and the writer puts them after the session-wide keys, at the same top level. The ordered JSON
 * type keeps keys in the order they are assigned. The reader relies on that layout and tells
 * columns from other objects by their "LongName" key. A display measure that is unknown is 0 in
 * memory and null in the file, and both directions apply that mapping.
 */
#include "formats/sidecar.h"
#include "formats/text.h"

#include "model/model.h"

#include <nlohmann/json.hpp>

namespace psi {

namespace {

using Json = nlohmann::ordered_json;

// A value that may be unknown (0): null in the file.
Json orNull(double v)
{
    // A negative value or a NaN fails this test too and becomes null, so the reader's check for
    // values below 0 is not tripped by a file written here.
    return v > 0 ? Json(v) : Json(nullptr);
}

// The int overload keeps pixel counts as JSON integers. Through the double one a width of 1920
// would be written as 1920.0.
Json orNull(int v)
{
    return v > 0 ? Json(v) : Json(nullptr);
}

Json gridAxis(double first, double step, int count)
{
    // nlohmann makes an object, not an array, from a brace list whose elements are all pairs
    // starting with a string.
    return Json{{"First", first}, {"Step", step}, {"Count", count}};
}

} // namespace

// The order of the entries counts: FormatJsonSidecar writes the columns in this order and
// ParseJsonSidecar returns them in the order of the file. The name "answer" is also matched there
// to attach the levels, so renaming it here alone would drop them without an error.
std::vector<ColumnDescription> TrialColumns(const Procedure& p)
{
    // The counts and ranges quoted below come from this design: with 31 comparisons, for example,
    // ix is described as 0 to 30.
    const Design d = DesignOf(p);
    const bool arcmin = p.unit == Procedure::Unit::Arcmin;
    // The singular form goes into the units field, unitWords into running text.
    const std::string unit = arcmin ? "arcmin" : "pixel";
    const std::string unitWords = arcmin ? "arcmin" : "pixels";
    // A grid starting at 170 with step 2 gives "170 + 2 * ix"; LevelText adds no trailing
    // decimals.
    const std::string grid = LevelText(static_cast<double>(d.x.first)) + " + " + LevelText(static_cast<double>(d.x.step))
        + " * ix";
    std::vector<ColumnDescription> columns = {
        {"trial", "Trial number", "The trial's place in the session, 1 to " + std::to_string(d.trials()) + ".", ""},
        {"series", "Series", "The interleaved series the trial belongs to, 1 or 2; each has its own adaptive engine.",
         ""},
        {"record", "Record within the series",
         "The trial's place within its series, 1 to " + std::to_string(d.trialsPerSeries) + ".", ""},
        {"ix", "Stimulus index",
         "Index of the comparison length on the stimulus grid, 0 to " + std::to_string(d.x.n - 1) + ".", ""},
        {"x_value", "Comparison length (nominal)",
         arcmin ? "Nominal length of the comparison line (St.2) as a visual angle, " + grid
                      + "; the line drawn is the whole number of pixels whose drawn length comes nearest to it at "
                        "the session's display (x_drawn_px). The standard line (St.1) is always "
                      + LevelText(p.standard) + " arcmin."
                : "Nominal length of the comparison line (St.2), " + grid + ". The standard line (St.1) is always "
                      + LevelText(p.standard) + " pixels.",
         unit},
        {"x_drawn_px", "Comparison length (drawn)",
         std::string(arcmin ? "Pixel columns the comparison line covers on the screen, from x_value and the "
                              "session's display geometry"
                            : "Pixel columns the comparison line covers on the screen: x_value - 1")
             + ", as lines are drawn with their end pixel excluded. A ruler on the screen measures this length.",
         "pixel"},
        {"x_arcmin", "Comparison length (visual angle)",
         "Visual angle of the drawn comparison line centred on the line of sight, "
         "2 * atan(x_drawn_px * mm_per_pixel / (2 * viewing distance)); empty when the screen width or the viewing "
         "distance is unknown.",
         "arcmin"},
        {"answer", "Answer", "The observer's answer comparing the standard (St.1) with the comparison (St.2).", ""},
        {"response_ms", "Response time",
         "Time from the answer buttons being shown to the click, from the program's clock.", "ms"},
        {"standard_ms", "Standard line, repaint to repaint",
         "Time on the program's steady clock from the forced repaint that drew the standard line to the forced "
         "repaint that cleared it. No display flip is observed: the line was visible for about this long, give or "
         "take the frames the display needed (see its refresh rate), and a busy or virtual display lengthens it.",
         "ms"},
        {"comparison_ms", "Comparison line, repaint to repaint",
         "Time on the program's steady clock from the forced repaint that drew the comparison line to the forced "
         "repaint that cleared it. No display flip is observed: the line was visible for about this long, give or "
         "take the frames the display needed (see its refresh rate), and a busy or virtual display lengthens it.",
         "ms"},
        {"time", "Time of the answer", "Local time of the answer, ISO 8601 with milliseconds and UTC offset.", ""},
    };
    // StimuliOf sets withStimuli from the same test, so the columns described and the rows written
    // agree on whether the four extra columns exist.
    if (!RowsWithStimuli(p))
        return columns;
    // In the descriptions below, std::string(...) around the first literal is needed because +
    // cannot join two plain literals.
    const std::vector<ColumnDescription> more = {
        {"standard_value", "Standard length (nominal)",
         "Nominal length of the standard line (St.1) in the procedure's unit (" + unitWords
             + "), the same on every trial.",
         unit},
        {"standard_drawn_px", "Standard length (drawn)",
         std::string("Pixel columns the standard line covers on the screen")
             + (arcmin ? ", from standard_value and the session's display geometry" : ": standard_value - 1")
             + ", as lines are drawn with their end pixel excluded.",
         "pixel"},
        {"standard_arcmin", "Standard length (visual angle)",
         "Visual angle of the drawn standard line centred on the line of sight, "
         "2 * atan(standard_drawn_px * mm_per_pixel / (2 * viewing distance)); empty when the screen width or the "
         "viewing distance is unknown.",
         "arcmin"},
        {"jitter_px", "Position jitter",
         "Horizontal shift of both lines on this trial, the same for the standard and the comparison, a whole "
         "number of pixels from -" + std::to_string(p.positionJitterPx) + " to " + std::to_string(p.positionJitterPx)
             + " (positive to the right), drawn from the session's jitter seed; 0 without jitter.",
         "pixel"},
    };
    columns.insert(columns.end(), more.begin(), more.end());
    return columns;
}

const std::vector<AnswerLevel>& AnswerLevels()
{
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const std::vector<AnswerLevel> levels = {
        {-1, "St.1 > St.2"}, {0, "St.1 = St.2"}, {1, "St.1 < St.2"}};
    return levels;
}

// Works out the derived values first, then fills j key by key; moving an assignment moves its key
// in the file.
std::string FormatJsonSidecar(const StoredSessionInfo& info)
{
    const DisplayGeometry& g = info.geometry;
    std::string order;
    // Trials count from 1 and element 0 is unused, so the loop starts at 1: elements 1 to 4
    // holding 1, 2, 2, 1 give "1221".
    for (std::size_t t = 1; t < info.order.size(); ++t)
        order += static_cast<char>('0' + info.order[t]);
    const Design design = DesignOf(info.procedure);
    // The lines as the session draws them (the writer has checked that the
    // display can show them).
    int standardPx = static_cast<int>(info.procedure.standard);
    // StimuliOf throws for an arcmin procedure without its geometry or with comparisons that draw
    // alike; standardPx then keeps its starting value and the description is still written. A
    // pixel procedure returns before the geometry is looked at.
    try {
        // The seed only affects the shifts, not standardPx, so 0 will do for a session without
        // one.
        standardPx = StimuliOf(info.procedure, g, info.jitterSeed.value_or(0)).standardPx;
    } catch (const StimulusError&) {
    }
    const std::string unitWords = info.procedure.unit == Procedure::Unit::Arcmin ? " arcmin" : " pixels";
    const int standardDrawn = DrawnColumns(standardPx);
    // The angle is that of the columns covered, not of the nominal length: a standard of 300
    // pixels covers 299.
    const std::optional<double> standardArcmin = ArcminOfPixels(g, standardDrawn);
    const std::optional<double> mmPerPixel = g.mmPerPixel();

    Json j;
    j["TaskName"] = kTaskName;
    // "at most" is added when the procedure has a stopping interval, since a series may then end
    // before its full number of trials.
    j["TaskDescription"] =
        "Line length discrimination with three answers. On each trial a standard line of "
        + LevelText(info.procedure.standard) + unitWords + " (St.1) is shown, then above it a comparison line of "
        + LevelText(double(design.x.first)) + " to " + LevelText(double(design.x.last()))
        + unitWords + " (St.2); the observer answers whether the standard is longer, equal or shorter. A Bayesian "
          "adaptive procedure over a grid of observer parameters (Mean, Sigma, Criterion) chooses each comparison "
          "by minimum expected entropy; two interleaved series of "
        + std::string(info.procedure.stopInterval ? "at most " : "") + std::to_string(design.trialsPerSeries)
        + " trials.";
    // The captions are typed out here as well as in AnswerLevels; a change to one needs the same
    // change in the other.
    j["Instructions"] = "After each pair of lines, click \"St.1 > St.2\" if the first (lower) line looked longer, "
                        "\"St.1 = St.2\" if both looked equal, or \"St.1 < St.2\" if the second (upper) line "
                        "looked longer; then click \"Ready\" for the next pair.";
    j["SoftwareName"] = "psi3";
    j["SoftwareVersion"] = info.version;
    j["Participant"] = info.participant;
    j["Session"] = info.session;
    j["StartTime"] = info.started;
    j["SeriesOrder"] = order;
    // Parsed back into JSON so that the procedure is embedded as an object and not as one quoted
    // string. ParseJsonSidecar dumps this object again and hands it to ParseProcedure.
    j["Procedure"] = Json::parse(CanonicalProcedureText(info.procedure));
    // Copied from the session info, not computed from the object above.
    j["ProcedureSHA256"] = info.procedureSha256;
    j["NumberOfTrials"] = design.trials();
    j["TrialsPerSeries"] = design.trialsPerSeries;
    j["StandardLengthPx"] = standardPx;
    j["StandardDrawnPx"] = standardDrawn;
    j["StandardArcmin"] = standardArcmin ? Json(*standardArcmin) : Json(nullptr);
    auto axis = [](const TGridAxis& a) { return gridAxis(static_cast<double>(a.first), static_cast<double>(a.step), a.n); };
    j["Grid"] = {{"MeanPx", axis(design.mean)}, {"SigmaPx", axis(design.sigma)}, {"CriterionPx", axis(design.crtrn)}};
    j["Prior"] = "uniform over the grid";
    const Procedure::Timing& t = info.procedure.timingMs;
    j["PresentationDurationsMs"] = {{"BlankBefore", t.blankBefore}, {"Standard", t.standard},
                                    {"BlankBetween", t.gap}, {"Comparison", t.comparison},
                                    {"BlankAfter", t.blankAfter}};
    // Every key is written even when its value is unknown, because the reader fetches them with
    // at(), which throws on a missing key. MmPerPixel is the exception: it is derived and not read
    // back.
    j["DisplayGeometry"] = {{"ScreenWidthPx", orNull(g.widthPx)},
                            {"ScreenHeightPx", orNull(g.heightPx)},
                            {"ReportedWidthMm", orNull(g.reportedWidthMm)},
                            {"ReportedHeightMm", orNull(g.reportedHeightMm)},
                            {"ScreenWidthMm", orNull(g.widthMm)},
                            {"RefreshRateHz", orNull(g.refreshHz)},
                            {"ViewingDistanceCm", orNull(g.viewingDistanceCm)},
                            {"MmPerPixel", mmPerPixel ? Json(*mmPerPixel) : Json(nullptr)}};
    // The key appears only for a simulated run; its absence is what marks the others.
    if (info.simulated) {
        const SimulatedObserver& o = *info.simulated;
        j["SimulatedObserver"] = {{"MeanPx", o.mean}, {"SigmaPx", o.sigma}, {"CriterionPx", o.criterion},
                                  {"Lapse", o.lapse}, {"Seed", o.seed}};
    }
    for (const ColumnDescription& c : TrialColumns(info.procedure)) {
        Json column = {{"LongName", c.longName}, {"Description", c.description}};
        // Columns without a unit get no "Units" key at all, rather than an empty one.
        if (!c.units.empty())
            column["Units"] = c.units;
        if (c.name == "answer") {
            Json levels = Json::object();
            // JSON keys are strings, so the code -1 becomes the key "-1" with the caption "St.1 >
            // St.2".
            for (const AnswerLevel& l : AnswerLevels())
                levels[std::to_string(l.code)] = l.caption;
            column["Levels"] = levels;
        }
        // Assigning to a key that exists would replace its value. Columns and session-wide keys
        // stay apart because the former begin with a small letter and the latter with a capital.
        j[c.name] = column;
    }
    // dump throws on a string that is not valid UTF-8, so the labels and other texts in info must
    // be valid.
    return j.dump(2) + "\n";
}

// Participant, Session and DisplayGeometry are required and fetched with at(); StartTime,
// SeriesOrder and Procedure are looked for first and may be absent. JSON errors, from broken
// syntax to a value of the wrong type, end in the one handler at the bottom and leave as
// DataFileError.
JsonSidecar ParseJsonSidecar(std::string_view text, const std::string& name)
{
    try {
        const Json j = Json::parse(text);
        JsonSidecar s;
        s.participant = j.at("Participant").get<std::string>();
        s.session = j.at("Session").get<std::string>();
        if (LabelProblem(s.participant) || LabelProblem(s.session))
            throw DataFileError(name + ": invalid participant or session label");
        const Json& g = j.at("DisplayGeometry");
        auto number = [&](const char* key) {
            const Json& v = g.at(key);
            const double d = v.is_null() ? 0 : v.get<double>();
            // Written as a negation so that a NaN would be refused as well; d < 0 would let it
            // pass.
            if (!(d >= 0))
                throw DataFileError(name + ": invalid value for \"" + key + "\"");
            return d;
        };
        // Lets a negative count through; the two sizes are checked together once all measures are
        // read.
        auto pixels = [&](const char* key) {
            const Json& v = g.at(key);
            return v.is_null() ? 0 : v.get<int>();
        };
        s.geometry.widthPx = pixels("ScreenWidthPx");
        s.geometry.heightPx = pixels("ScreenHeightPx");
        s.geometry.reportedWidthMm = number("ReportedWidthMm");
        s.geometry.reportedHeightMm = number("ReportedHeightMm");
        s.geometry.widthMm = number("ScreenWidthMm");
        s.geometry.refreshHz = number("RefreshRateHz");
        s.geometry.viewingDistanceCm = number("ViewingDistanceCm");
        if (s.geometry.widthPx < 0 || s.geometry.heightPx < 0)
            throw DataFileError(name + ": invalid screen size");
        if (j.contains("StartTime"))
            s.started = j.at("StartTime").get<std::string>();
        if (j.contains("SeriesOrder")) {
            const std::string order = j.at("SeriesOrder").get<std::string>();
            // Two series of equal length make an even number of trials, so "1221" passes this
            // check and "121" does not.
            if (order.empty() || order.size() % 2 != 0 || order.size() > std::size_t(2 * kMaxTrialsPerSeries))
                throw DataFileError(name + ": invalid value for \"SeriesOrder\"");
            // One element more than the text has characters, because element 0 is unused, as in
            // the writer.
            SeriesOrderArray o(order.size() + 1);
            for (std::size_t t = 1; t <= order.size(); ++t) {
                const char c = order[t - 1];
                if (c != '1' && c != '2')
                    throw DataFileError(name + ": invalid value for \"SeriesOrder\"");
                o[t] = c - '0';
            }
            s.order = o;
        }
        // Objects such as Grid and DisplayGeometry have no "LongName" and are passed over. A new
        // session-wide object must not carry that key, or it would be listed as a column.
        for (const auto& [key, value] : j.items())
            if (value.is_object() && value.contains("LongName"))
                s.columns.push_back(key);
        if (j.contains("Procedure")) {
            try {
                s.procedure =
                    ParseProcedure(j.at("Procedure").dump(), name + ": Procedure", ProcedureOrigin::Recorded);
            } catch (const ProcedureError& e) {
                // Turned into the one error type callers expect here. The source name was already
                // given to ParseProcedure, so it is not put in front again.
                throw DataFileError(e.what());
            }
            // A missing hash becomes an empty string; it is not compared with the procedure here.
            s.procedureSha256 = j.value("ProcedureSHA256", std::string());
        }
        return s;
    } catch (const Json::exception& e) {
        throw DataFileError(name + ": " + JsonRefusal("a psi3 column description", e.what()));
    }
}

} // namespace psi
