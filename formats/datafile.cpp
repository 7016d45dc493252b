/*
 * Turns a session's description and its answered trials into the text of two files, a key=value
 * session file and a CSV of trial rows, and reads both back. It works on strings in memory;
 * opening and writing files happens elsewhere. Writer and reader share the key table, the column
 * layouts and the number formats, so a change to one side has to be made on the other. The readers
 * refuse what the writers would not have produced, by throwing DataFileError with file name and
 * line. The trial reader can also check rows against the series order, design and stimuli of a
 * session, which must then be known before the rows are read.
 */
#include "formats/datafile.h"

#include "formats/text.h"

#include "model/model.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <span>

namespace psi {

namespace {

// Written as the first line and compared exactly on reading, so a change here makes existing
// session files unreadable.
constexpr std::string_view kSessionTitle = "# psi3 trial data session";
// What each column holds, in the two layouts.
enum class Column { Int, SignedInt, Answer, Decimal, OptionalDecimal, Time };
// The entries stand in the order in which FormatTrialRow joins the fields: four counters, x_value,
// drawn pixels, angle, answer, three durations, time. The angle at index 6 may be empty.
constexpr Column kLayout[] = {Column::Int,     Column::Int,     Column::Int,     Column::Int,
                              Column::Int,     Column::Int,     Column::OptionalDecimal, Column::Answer,
                              Column::Decimal, Column::Decimal, Column::Decimal, Column::Time};
// Lacks the drawn pixels and the angle, which moves the answer from index 7 to index 5.
constexpr Column kLayoutWithoutAngles[] = {Column::Int,     Column::Int,     Column::Int,     Column::Int,
                                           Column::Int,     Column::Answer,  Column::Decimal, Column::Decimal,
                                           Column::Decimal, Column::Time};

// The first twelve places match kLayout except that x_value is a decimal, so the answer is at
// index 7 in both. The four stimulus columns come after the time.
constexpr Column kLayoutWithStimuli[] = {
    Column::Int,     Column::Int,     Column::Int,     Column::Int,     Column::Decimal, Column::Int,
    Column::OptionalDecimal, Column::Answer, Column::Decimal, Column::Decimal, Column::Decimal, Column::Time,
    Column::Decimal, Column::Int,     Column::OptionalDecimal, Column::SignedInt};

// withStimuli wins over withAngles, as in FormatTrialRow. The spans point at constants of static
// lifetime and so stay valid after the return.
std::span<const Column> layout(bool withAngles, bool withStimuli = false)
{
    if (withStimuli)
        return kLayoutWithStimuli;
    if (withAngles)
        return kLayout;
    return kLayoutWithoutAngles;
}

// Lines count from 1, giving "name:12: what". Because it never returns, callers may dereference an
// optional right after the check that calls it.
[[noreturn]] void fail(const std::string& name, std::size_t line, const std::string& what)
{
    throw DataFileError(name + ":" + std::to_string(line) + ": " + what);
}

// Lets files whose line ends were turned into CRLF still parse. One CR is taken off; a second one
// stays and is judged as part of the content.
std::string_view withoutCr(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// Numbers in these files are written with to_chars and read by text.h,
// whatever the locale: a German or French desktop must not turn "813.500"
// into "813,500" (an extra CSV column) or refuse to read it back.

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Milliseconds with three decimals, e.g. 813.500.
std::string fixed3(double v)
{
    char buf[64];
    // to_chars reports an error when the text does not fit the 64 characters, e.g. 1e70 with its
    // 71 digits before the point; "0.000" is then written, which the reader accepts as a number.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    return ec == std::errc() ? std::string(buf, end) : std::string("0.000");
}

// Printable ASCII only: the time is the one free-text field.
bool plainText(std::string_view s)
{
    // The comma is excluded because it would split the row into one column too many. Spaces and
    // bytes above ASCII fail as well, whether char is signed or not.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 127 && c != ','; });
}

// No control characters (a value ends at its line end; a stray CR or escape
// would change what a message shows).
bool noControls(std::string_view s)
{
    // Bytes from 0x80 up pass, so UTF-8 text is accepted. The conversion to unsigned matters: as a
    // signed char such a byte is negative and would count as below 0x20.
    return std::none_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}



bool endsWith(std::string_view s, std::string_view suffix)
{
    // The size test has to come first, since the unsigned subtraction would wrap for a string
    // shorter than the suffix.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The characters a column can hold, for a row cut off in the middle.
bool fitsColumn(Column column, char c)
{
    // Judges one character without its position, because the field may be incomplete: a lone "-"
    // is a proper start of the answer "-1".
    switch (column) {
    case Column::Answer: return c == '-' || c == '0' || c == '1';
    case Column::SignedInt: return c == '-' || isDigit(c);
    case Column::Decimal:
    case Column::OptionalDecimal: return isDigit(c) || c == '.';
    case Column::Time: return c > ' ' && c < 127 && c != ',';
    case Column::Int: return isDigit(c);
    }
    return false;
}

// Whether a whole field is what the column holds (the time is checked as
// plain text where the row is read).
bool wholeField(Column column, std::string_view f)
{
    // Tests the form of the field, not its range; ParseTrialData applies the ranges to rows that
    // have their line end.
    switch (column) {
    case Column::Int:
    case Column::SignedInt:
    case Column::Answer: return ParseInt(f).has_value();
    case Column::OptionalDecimal: return f.empty() || ParsePlainDecimal(f);
    case Column::Decimal: return ParsePlainDecimal(f).has_value();
    case Column::Time: return true;
    }
    return false;
}

// Whether `tail` (no line end) is the beginning of what the program writes
// as trial `trial`: whole fields of the right kind, then a part of the next.
bool couldBeTornRow(std::string_view tail, int trial, std::span<const Column> columns)
{
    // For trial 12 the tail "12,1,6,2" splits into four fields: the first three are followed by a
    // comma and must be whole, while the last may be the start of a longer number.
    const std::vector<std::string_view> f = SplitFields(tail, ',');
    if (f.size() > columns.size())
        return false;
    for (std::size_t c = 0; c < f.size(); ++c) {
        if (!std::all_of(f[c].begin(), f[c].end(), [&](char ch) { return fitsColumn(columns[c], ch); }))
            return false;
        // A comma after a field proves that it was written to its end; the last field has no such
        // proof and passes on its characters alone.
        const bool whole = c + 1 < f.size();
        if (whole && !wholeField(columns[c], f[c]))
            return false;
    }
    // The trial number is compared only once a comma follows it, since a lone "1" may be the start
    // of "12". An unreadable number gives an empty optional, which also differs from trial.
    if (f.size() > 1 && ParseInt(f[0]) != trial)
        return false;
    return true;
}

} // namespace

// Returns the first problem as text for a message, or nothing if the label may be used. An empty
// label passes and means none was given. Excluding '-' keeps it free as the separator in
// SessionFileStem.
std::optional<std::string> LabelProblem(std::string_view label)
{
    constexpr std::size_t kMaxLabel = 64;
    for (std::size_t i = 0; i < label.size(); ++i) {
        const char c = label[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (letter || isDigit(c))
            continue;
        const auto b = static_cast<unsigned char>(c);
        std::string shown;
        // Control characters are given by code, e.g. a tab as U+0009, so that they cannot disturb
        // the message.
        if (b < 0x20 || b == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "%02X", static_cast<unsigned>(b));
            shown = std::string("U+00") + code;
        } else if (const auto decoded = DecodeUtf8(label.substr(i)); decoded && IsInvisibleControl(decoded->first)) {
            // Named, not shown: it would hide or turn the message's text.
            shown = CodePointName(decoded->first);
        } else {
            // The whole character, also when it takes several bytes (UTF-8).
            const std::size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
            // The lead byte tells the length: 0xC3 is at least 0xC0 and below 0xE0, so two bytes
            // are shown. For a sequence cut short, substr stops at the end of the label.
            shown.append("\"").append(label.substr(i, n)).append("\"");
        }
        return "the character " + shown + " is not allowed (only letters A-Z, a-z and digits 0-9)";
    }
    // Reached only when each character is an ASCII letter or digit, so the size in bytes is also
    // the number of characters.
    if (label.size() > kMaxLabel)
        return "it is longer than " + std::to_string(kMaxLabel) + " characters";
    return std::nullopt;
}

// Expects ascending trial numbers without duplicates: 3, 57, 58, ... 80 gives "3,57-80". An empty
// list gives an empty string, which makes FormatSessionFile leave the key out.
std::string TrialRanges(const std::vector<int>& trials)
{
    std::string out;
    for (std::size_t i = 0; i < trials.size();) {
        std::size_t j = i;
        // Moves j to the last trial of the unbroken run that starts at i; a trial standing alone
        // leaves j equal to i and gets no dash.
        while (j + 1 < trials.size() && trials[j + 1] == trials[j] + 1)
            ++j;
        if (!out.empty())
            out += ',';
        out += std::to_string(trials[i]);
        if (j > i)
            out += '-' + std::to_string(trials[j]);
        i = j + 1;
    }
    return out;
}

namespace {

// x_value of the layout with stimuli: the design's comparison, in the
// procedure's unit, as the shortest decimal.
std::string nominalText(const Design& design, int ix)
{
    // Used for writing and for checking x_value, where the text itself is compared, so a change of
    // format would refuse rows already written.
    return ShortestDecimal(static_cast<double>(design.x.value(ix)));
}

std::string optionalFixed3(const std::optional<double>& v)
{
    return v ? fixed3(*v) : std::string();
}

} // namespace

// Builds one whole row in the layout that layout() describes; withAngles has no effect when the
// row carries stimuli. The closing newline matters to ParseTrialData, which counts a row only when
// it is there.
std::string FormatTrialRow(const TrialRow& r, bool withAngles, const Design& design)
{
    const AnsweredTrial& a = r.answer;
    const int x = ComparisonPixels(design, a.ix);
    std::string out = std::to_string(a.trial) + ',' + std::to_string(a.series) + ',' + std::to_string(a.record)
        + ',' + std::to_string(a.ix) + ',';
    // The stimuli branch takes the drawn width recorded with the trial, whereas the branch with
    // angles derives it from the design's pixels through DrawnColumns.
    if (r.stimuli)
        out += nominalText(design, a.ix) + ',' + std::to_string(r.stimuli->xDrawnPx) + ',' + optionalFixed3(r.xArcmin)
            + ',';
    else if (withAngles)
        out += std::to_string(x) + ',' + std::to_string(DrawnColumns(x)) + ',' + optionalFixed3(r.xArcmin) + ',';
    else
        out += std::to_string(x) + ',';
    out += std::to_string(a.ir) + ',' + fixed3(r.responseMs) + ',' + fixed3(r.standardMs) + ','
        + fixed3(r.comparisonMs) + ',' + r.time;
    // Appended after the time, so the columns up to the time keep their indices in both layouts
    // with angles.
    if (const auto& s = r.stimuli)
        out += ',' + ShortestDecimal(s->standardValue) + ',' + std::to_string(s->standardDrawnPx) + ','
            + optionalFixed3(s->standardArcmin) + ',' + std::to_string(s->jitterPx);
    return out + '\n';
}

namespace {

// An optional decimal: empty for unknown (0).
std::string optionalDecimal(double v)
{
    // The empty text is read back as 0 by ParseSessionFile, so an unknown value survives writing
    // and reading.
    return v > 0 ? ShortestDecimal(v) : std::string();
}

std::string signedDecimal(double v)
{
    // The sign is put before the text of the magnitude: -2.5 becomes "-" followed by "2.5".
    return (v < 0 ? "-" + ShortestDecimal(-v) : ShortestDecimal(v));
}

// The keys of the session file in the order written; the first seven are
// in every version's files, the others may be missing in older ones.
enum Key {
    // The values index kKeys and the seen flags. kStatus must stay the last required key, and
    // kSimMean to kSimSeed must stay adjacent, because the two counts below are computed from
    // these positions.
    kVersion, kStarted, kSeriesOrder, kWidthPx, kHeightPx, kLogicalDpi, kStatus,
    kParticipant, kSession, kReportedWidthMm, kReportedHeightMm, kWidthMm, kRefreshHz, kDistanceCm,
    kSimMean, kSimSigma, kSimCriterion, kSimLapse, kSimSeed, kResultsFile, kRowsMissing, kRowsMissingReason,
    kProcedure, kProcedureSha256, kTrialsRun, kJitterSeed, kKeyCount
};
// kStatus has the value 6, so this is 7 and the check for missing keys covers the values 0 to 6.
constexpr int kRequiredKeys = kStatus + 1;
// Must follow the order of Key, because the reader turns a position in this table into a Key. A
// string left out would compile, shift the later names and leave a null pointer at the end.
constexpr const char* kKeys[kKeyCount] = {
    "version", "started", "series_order", "screen_width_px", "screen_height_px", "logical_dpi", "status",
    "participant", "session", "reported_width_mm", "reported_height_mm", "screen_width_mm", "refresh_hz",
    "viewing_distance_cm", "simulated_mean_px", "simulated_sigma_px", "simulated_criterion_px",
    "simulated_lapse", "simulated_seed", "results_file", "rows_missing", "rows_missing_reason",
    "procedure", "procedure_sha256", "trials_run", "jitter_seed"};
// A key that is absent here is never written, though the reader would still accept it. The order
// is free for the reader, which takes the keys in any sequence.
constexpr Key kWriteOrder[] = {kVersion, kStarted, kParticipant, kSession, kProcedure, kProcedureSha256, kSeriesOrder, kJitterSeed, kWidthPx, kHeightPx,
                               kLogicalDpi, kReportedWidthMm, kReportedHeightMm, kWidthMm, kRefreshHz,
                               kDistanceCm, kSimMean, kSimSigma, kSimCriterion, kSimLapse, kSimSeed,
                               kResultsFile, kRowsMissing, kRowsMissingReason, kTrialsRun, kStatus};
// 18 - 14 + 1 = 5, the number of keys that must be given together.
constexpr int kSimulatedKeys = kSimSeed - kSimMean + 1;

// "57-80" or "3,57-80" back to trial numbers: ascending, within the most
// trials a procedure runs.
std::optional<std::vector<int>> parseTrialRanges(std::string_view s)
{
    std::vector<int> trials;
    for (const std::string_view part : SplitFields(s, ',')) {
        const std::size_t dash = part.find('-');
        const auto first = ParseInt(part.substr(0, dash));
        // Without a dash the part is a single trial: substr(0, npos) above took it whole, and last
        // equals first.
        const auto last = dash == std::string_view::npos ? first : ParseInt(part.substr(dash + 1));
        // Each range must leave a gap after the one before: "3,4" is refused because 4 <= 3 + 1,
        // as TrialRanges would have written "3-4". The upper bound also limits how many numbers
        // the loop below can add.
        if (!first || !last || *first < 1 || *last > 2 * kMaxTrialsPerSeries || *first > *last
            || (!trials.empty() && *first <= trials.back() + 1))
            return std::nullopt;
        for (int t = *first; t <= *last; ++t)
            trials.push_back(t);
    }
    return trials;
}

} // namespace

// Writes what ParseSessionFile reads back. Inside the switch, continue leaves out the whole line
// of a key that has no value, while break goes on to append it, possibly with an empty value.
std::string FormatSessionFile(const StoredSessionInfo& info)
{
    const DisplayGeometry& g = info.geometry;
    std::string out = std::string(kSessionTitle) + "\n";
    for (const Key key : kWriteOrder) {
        std::string value;
        switch (key) {
        case kVersion: value = info.version; break;
        case kStarted: value = info.started; break;
        case kParticipant: value = info.participant; break;
        case kSession: value = info.session; break;
        case kSeriesOrder:
            // Starts at 1 because order[t] belongs to trial t and element 0 is unused: an order
            // holding 0, 1, 2, 2, 1 becomes "1221".
            for (std::size_t t = 1; t < info.order.size(); ++t)
                value += static_cast<char>('0' + info.order[t]);
            break;
        case kWidthPx: value = std::to_string(g.widthPx); break;
        case kHeightPx: value = std::to_string(g.heightPx); break;
        case kLogicalDpi: value = ShortestDecimal(info.logicalDpi); break;
        case kReportedWidthMm: value = ShortestDecimal(g.reportedWidthMm); break;
        case kReportedHeightMm: value = ShortestDecimal(g.reportedHeightMm); break;
        case kWidthMm: value = optionalDecimal(g.widthMm); break;
        case kRefreshHz: value = optionalDecimal(g.refreshHz); break;
        case kDistanceCm: value = optionalDecimal(g.viewingDistanceCm); break;
        case kStatus: value = info.complete ? "complete" : "running"; break;
        case kProcedure: value = info.procedure.name; break;
        case kProcedureSha256: value = info.procedureSha256; break;
        case kTrialsRun:
            if (info.trialsRun <= 0)
                continue;
            value = std::to_string(info.trialsRun);
            break;
        case kJitterSeed:
            if (!info.jitterSeed)
                continue;
            value = std::to_string(*info.jitterSeed);
            break;
        case kResultsFile:
        case kRowsMissing:
        case kRowsMissingReason:
            value = key == kResultsFile ? Printable(info.resultsFile)
                : key == kRowsMissing   ? TrialRanges(info.rowsMissing)
                                        : Printable(info.rowsMissingReason);
            // These three keys are left out rather than written empty, since the reader refuses an
            // empty value for them.
            if (value.empty())
                continue;
            break;
        default:
            // The five simulated keys come here and are written all or not at all, as the reader
            // demands. A new key needs a case of its own above, or it would be written as the
            // seed.
            if (!info.simulated)
                continue;
            const SimulatedObserver& o = *info.simulated;
            // The mean alone is written with a possible sign, and the reader accepts a sign for it
            // alone.
            value = key == kSimMean ? signedDecimal(o.mean)
                : key == kSimSigma  ? ShortestDecimal(o.sigma)
                : key == kSimCriterion ? ShortestDecimal(o.criterion)
                : key == kSimLapse ? ShortestDecimal(o.lapse)
                                   : std::to_string(o.seed);
        }
        out.append(kKeys[key]).append("=").append(value).append("\n");
    }
    return out;
}

// Takes the keys in any order and refuses unknown, repeated and malformed ones. Optional keys that
// are absent leave the defaults of StoredSessionInfo. The name serves only for messages.
StoredSessionInfo ParseSessionFile(std::string_view text, const std::string& name)
{
    const std::vector<std::string_view> lines = SplitFields(text, '\n');
    if (lines.empty() || withoutCr(lines[0]) != kSessionTitle)
        fail(name, 1, "not a psi3 session file (it must begin with \"" + std::string(kSessionTitle) + "\")");
    StoredSessionInfo info;
    DisplayGeometry& g = info.geometry;
    bool seen[kKeyCount] = {};
    int simulatedKeys = 0;
    for (std::size_t n = 1; n < lines.size(); ++n) {
        const std::string_view line = withoutCr(lines[n]);
        // Blank lines are skipped, which also covers the empty piece after the final newline.
        if (line.empty())
            continue;
        // Splits at the first '=', so a value such as a file path may contain further ones.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            fail(name, n + 1, "expected key=value");
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        const auto k = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const char* s) { return key == s; });
        if (k == std::end(kKeys))
            fail(name, n + 1, "unknown key \"" + std::string(key.substr(0, 40)) + "\"");
        // Valid because kKeys and Key have the same order; the end of the table was ruled out just
        // above.
        const auto idx = static_cast<Key>(k - std::begin(kKeys));
        if (seen[idx])
            fail(name, n + 1, "\"" + std::string(key) + "\" is given twice");
        seen[idx] = true;
        // Leaves by the exception that fail throws, so the cases below may use a parsed value
        // right after calling it.
        auto bad = [&] { fail(name, n + 1, "invalid value for \"" + std::string(key) + "\""); };
        // Done before the switch so that it holds for each key, including version, which has no
        // other check.
        if (!noControls(value))
            bad();
        // With optional set, an empty value means unknown and gives 0, the counterpart of
        // optionalDecimal; otherwise an empty value is left to ParsePlainDecimal.
        auto number = [&](bool optional) {
            if (optional && value.empty())
                return 0.0;
            const auto v = ParsePlainDecimal(value);
            if (!v)
                bad();
            return *v;
        };
        switch (idx) {
        case kVersion: info.version = value; break;
        case kStarted:
            if (!plainText(value))
                bad();
            info.started = value;
            break;
        case kParticipant:
        case kSession:
            if (LabelProblem(value))
                bad();
            (idx == kParticipant ? info.participant : info.session) = value;
            break;
        case kSeriesOrder: {
            // Two series of equal length; the procedure says how long.
            if (value.empty() || value.size() % 2 != 0 || value.size() > std::size_t(2 * kMaxTrialsPerSeries))
                bad();
            // One element more than there are trials, so that trial t is found at order[t];
            // element 0 keeps the value 0.
            info.order.assign(value.size() + 1, 0);
            for (std::size_t t = 1; t <= value.size(); ++t) {
                const char c = value[t - 1];
                if (c != '1' && c != '2')
                    bad();
                info.order[t] = c - '0';
            }
            // Each character is known to be 1 or 2 here, so if half of them are 1 the other half
            // are 2: "1221" has two of four. Element 0 is left out of the count.
            if (std::size_t(std::count(info.order.begin() + 1, info.order.end(), 1)) != value.size() / 2)
                bad();
            break;
        }
        case kWidthPx:
        case kHeightPx: {
            const auto v = ParseInt(value);
            if (!v || *v < 0)
                bad();
            (idx == kWidthPx ? g.widthPx : g.heightPx) = *v;
            break;
        }
        case kLogicalDpi: info.logicalDpi = number(false); break;
        case kReportedWidthMm: g.reportedWidthMm = number(false); break;
        case kReportedHeightMm: g.reportedHeightMm = number(false); break;
        case kWidthMm: g.widthMm = number(true); break;
        case kRefreshHz: g.refreshHz = number(true); break;
        case kDistanceCm: g.viewingDistanceCm = number(true); break;
        case kStatus:
            if (value != "running" && value != "complete")
                bad();
            info.complete = value == "complete";
            break;
        case kSimMean:
        case kSimSigma:
        case kSimCriterion:
        case kSimLapse:
        case kSimSeed: {
            // Whichever of the five keys comes first creates the observer; the count is checked
            // after the loop, when all lines have been read.
            if (!info.simulated)
                info.simulated.emplace();
            SimulatedObserver& o = *info.simulated;
            ++simulatedKeys;
            if (idx == kSimSeed) {
                const auto seed = ParseCount(value);
                if (!seed)
                    bad();
                o.seed = *seed;
            } else if (idx == kSimMean) {
                const auto v = ParseSignedDecimal(value);
                if (!v)
                    bad();
                o.mean = *v;
            } else {
                (idx == kSimSigma ? o.sigma : idx == kSimCriterion ? o.criterion : o.lapse) = number(false);
            }
            break;
        }
        case kResultsFile:
        case kRowsMissingReason:
            if (value.empty())
                bad();
            (idx == kResultsFile ? info.resultsFile : info.rowsMissingReason) = value;
            break;
        case kRowsMissing: {
            auto trials = parseTrialRanges(value);
            if (!trials || trials->empty())
                bad();
            info.rowsMissing = std::move(*trials);
            break;
        }
        case kProcedure:
            // Only the name: the procedure itself is in the column description.
            if (value.empty() || value.size() > 64 || !noControls(value))
                bad();
            info.procedure.name = value;
            break;
        case kProcedureSha256:
            // A SHA-256 is 64 hexadecimal digits. Capitals are refused, so a digest has one
            // spelling and can be compared as text.
            if (value.size() != 64 || !std::all_of(value.begin(), value.end(), [](char c) {
                    return isDigit(c) || (c >= 'a' && c <= 'f');
                }))
                bad();
            info.procedureSha256 = value;
            break;
        case kTrialsRun: {
            const auto v = ParseInt(value);
            if (!v || *v < 1 || *v > 2 * kMaxTrialsPerSeries)
                bad();
            info.trialsRun = *v;
            break;
        }
        case kJitterSeed:
            // The condition asks whether a number was read, not whether it is nonzero: seed 0 is
            // valid and differs from a missing seed.
            if (const auto seed = ParseCount(value))
                info.jitterSeed = *seed;
            else
                bad();
            break;
        // Cannot occur, since idx comes from a position inside kKeys; the case makes the switch
        // name each enumerator.
        case kKeyCount: break;
        }
    }
    // Absence can be told only after the last line, so the message carries the number of lines
    // instead of a place.
    for (int i = 0; i < kRequiredKeys; ++i)
        if (!seen[i])
            fail(name, lines.size(), std::string("\"") + kKeys[i] + "\" is missing");
    // With no simulated key the observer stays unset, and with all five it is complete. Anything
    // between would leave some of its values at their defaults unnoticed.
    if (simulatedKeys != 0 && simulatedKeys != kSimulatedKeys)
        fail(name, lines.size(), "the simulated observer is given only in part");
    return info;
}

namespace {

// The columns of a row with stimuli that say what was drawn: numbers in
// every file, and with the session's `stimuli` exactly the text its
// procedure and display give (a row edited by hand or of another display).
void readStimulusColumns(const std::vector<std::string_view>& f, const std::string& name, std::size_t lineNo,
                         const Design& d, const SessionStimuli* stimuli, TrialRow& row)
{
    // The caller has already made sure that there are 16 fields and has filled in the trial and
    // ix. The indices used below are those of kLayoutWithStimuli.
    const int ix = row.answer.ix;
    // Compares text, not value: where the design gives "50", a field "50.0" is refused.
    if (f[4] != nominalText(d, ix))
        fail(name, lineNo, "x_value must be " + nominalText(d, ix) + " for ix " + std::to_string(ix));
    // Setting the optional also marks the row, so that FormatTrialRow would write it in this
    // layout again.
    StimulusColumns& c = row.stimuli.emplace();
    const auto xDrawn = ParseInt(f[5]);
    const auto standard = ParsePlainDecimal(f[12]);
    const auto standardDrawn = ParseInt(f[13]);
    const auto jitter = ParseInt(f[15]);
    if (!xDrawn || *xDrawn < 1 || !standardDrawn || *standardDrawn < 1)
        fail(name, lineNo, "x_drawn_px and standard_drawn_px must be whole numbers >= 1");
    if (!standard)
        fail(name, lineNo, "standard_value must be a number >= 0");
    if (!jitter)
        fail(name, lineNo, "jitter_px must be a whole number");
    // The two angles share one check but go to different places: column 6 into the row itself,
    // column 14 into its stimulus part. An empty field leaves the angle unset.
    for (const std::size_t at : {std::size_t(6), std::size_t(14)}) {
        if (f[at].empty())
            continue;
        const auto v = ParsePlainDecimal(f[at]);
        if (!v)
            fail(name, lineNo, std::string(at == 6 ? "x_arcmin" : "standard_arcmin") + " must be empty or a number >= 0");
        (at == 6 ? row.xArcmin : c.standardArcmin) = v;
    }
    c.xDrawnPx = *xDrawn;
    c.standardValue = *standard;
    c.standardDrawnPx = *standardDrawn;
    c.jitterPx = *jitter;
    // Without the session's stimuli there is nothing to compare with, so the columns are checked
    // for form alone.
    if (!stimuli)
        return;
    // What the session drew on this trial, column by column.
    const StimulusColumns want = stimuli->columns(row.answer.trial, ix);
    // The texts are compared because the file holds rounded angles: a computed 12.34567 is written
    // as "12.346" and would differ from the number read back.
    const struct {
        const char* column;
        std::size_t at;
        std::string text;
    } expected[] = {{"x_drawn_px", 5, std::to_string(want.xDrawnPx)},
                    {"x_arcmin", 6, optionalFixed3(stimuli->comparisonArcmin(ix))},
                    {"standard_value", 12, ShortestDecimal(want.standardValue)},
                    {"standard_drawn_px", 13, std::to_string(want.standardDrawnPx)},
                    {"standard_arcmin", 14, optionalFixed3(want.standardArcmin)},
                    {"jitter_px", 15, std::to_string(want.jitterPx)}};
    for (const auto& e : expected)
        if (f[e.at] != e.text)
            fail(name, lineNo, std::string(e.column) + " must be " + (e.text.empty() ? "empty" : e.text)
                                   + " (what the session's procedure and display give for trial "
                                   + std::to_string(row.answer.trial) + ")");
}

} // namespace

// The match is exact, so a CR at the end must be taken off before the call.
bool IsTrialDataHeader(std::string_view line)
{
    return line == kTrialDataHeader || line == kTrialDataHeaderWithoutAngles || line == kTrialDataHeaderWithStimuli;
}

// Each pointer may be null and then drops its checks: without order the series sequence is not
// compared, without design the default one applies, and without stimuli the drawn columns are not
// matched to the session. The first wrong row throws, so no partial result is returned for it.
TrialData ParseTrialData(std::string_view text, const std::string& name, const SeriesOrderArray* order,
                         const Design* design, const SessionStimuli* stimuli)
{
    const Design& d = design ? *design : DefaultDesign();
    const int perSeries = d.trialsPerSeries;
    TrialData data;
    const std::size_t headerEnd = text.find('\n');
    const std::string_view header =
        headerEnd == std::string_view::npos ? std::string_view() : withoutCr(text.substr(0, headerEnd));
    // A text without a newline yields an empty header above and is refused here, even if its
    // characters are the beginning of a proper header.
    if (!IsTrialDataHeader(header))
        fail(name, 1, std::string("not a psi3 trial data file (the first line must be \"")
                          + (stimuli && stimuli->withStimuli ? kTrialDataHeaderWithStimuli : kTrialDataHeader)
                          + "\")");
    data.withStimuli = header == kTrialDataHeaderWithStimuli;
    // Two of the three headers have the angle columns, so this is also true for a file with
    // stimuli.
    data.withAngles = header != kTrialDataHeaderWithoutAngles;
    // Each procedure writes one layout (files of earlier versions ran the
    // default, in either of its two).
    if (stimuli && stimuli->withStimuli != data.withStimuli)
        fail(name, 1, std::string("the header is not the one its procedure writes (\"")
                          + (stimuli->withStimuli ? kTrialDataHeaderWithStimuli : kTrialDataHeader) + "\")");
    const std::span<const Column> columns = layout(data.withAngles, data.withStimuli);
    // Where the columns after x_value are.
    const std::size_t answerAt = data.withAngles ? 7 : 5;
    // Counts the bytes up to the end of the last accepted line, starting with the header; a torn
    // last line lies beyond it.
    data.completeBytes = headerEnd + 1;
    // Indexed by series number, so element 0 is unused.
    int records[3] = {0, 0, 0};
    std::size_t pos = headerEnd + 1;
    std::size_t lineNo = 1;
    while (pos < text.size()) {
        ++lineNo;
        const std::size_t end = text.find('\n', pos);
        // The missing newline alone decides: a last row with all its fields also counts as torn
        // and is not added to the rows.
        if (end == std::string_view::npos) {
            // Cut off by a crash or power cut while it was written: the
            // answer never counted, as nothing waited for it.  Only the
            // beginning of the next row can be cut off; other bytes here
            // are not the program's.
            if (!couldBeTornRow(withoutCr(text.substr(pos)), static_cast<int>(data.rows.size()) + 1, columns))
                fail(name, lineNo, "the last line is neither a whole row nor the beginning of the next one");
            data.tornLastLine = true;
            break;
        }
        const std::string_view line = withoutCr(text.substr(pos, end - pos));
        const std::vector<std::string_view> f = SplitFields(line, ',');
        // Comes before the fields are indexed; the fixed positions below rely on this count.
        if (f.size() != columns.size())
            fail(name, lineNo, "expected " + std::to_string(columns.size()) + " columns, found "
                                   + std::to_string(f.size()));
        TrialRow row;
        AnsweredTrial& a = row.answer;
        // Derived from the rows accepted so far, so a missing, repeated or swapped row is found at
        // once.
        const int expectedTrial = static_cast<int>(data.rows.size()) + 1;
        const auto trial = ParseInt(f[0]);
        if (!trial || *trial != expectedTrial)
            fail(name, lineNo, "trial should be " + std::to_string(expectedTrial));
        // The order has an unused element 0: for 80 trials its size is 81, and trial 81 is
        // refused. This must precede the lookup in the order below.
        if (expectedTrial > d.trials() || (order && expectedTrial >= int(order->size())))
            fail(name, lineNo, "more than " + std::to_string(d.trials()) + " trials");
        a.trial = *trial;
        const auto series = ParseInt(f[1]);
        if (!series || (*series != 1 && *series != 2))
            fail(name, lineNo, "series must be 1 or 2");
        if (order && (*order)[std::size_t(a.trial)] != *series)
            fail(name, lineNo, "series differs from the session's series order");
        a.series = *series;
        const auto record = ParseInt(f[2]);
        // The series was checked to be 1 or 2 before it is used as an index here. Each series
        // counts its records on its own, from 1 without gaps.
        if (!record || *record != records[a.series] + 1)
            fail(name, lineNo, "record should be " + std::to_string(records[a.series] + 1));
        if (*record > perSeries)
            fail(name, lineNo, "more than " + std::to_string(perSeries) + " records in series " + std::to_string(a.series));
        a.record = records[a.series] = *record;
        const auto ix = ParseInt(f[3]);
        // Must hold before ix is handed to ComparisonPixels or to the design's x values below.
        if (!ix || *ix < 0 || *ix >= d.x.n)
            fail(name, lineNo, "ix must be 0.." + std::to_string(d.x.n - 1));
        a.ix = *ix;
        if (data.withStimuli) {
            readStimulusColumns(f, name, lineNo, d, stimuli, row);
        } else if (const auto x = ParseInt(f[4]); !x || *x != ComparisonPixels(d, a.ix)) {
            fail(name, lineNo, "x_value must be " + std::to_string(ComparisonPixels(d, a.ix)) + " for ix "
                                   + std::to_string(a.ix));
        } else if (data.withAngles) {
            const int drawn = DrawnColumns(ComparisonPixels(d, a.ix));
            // An unreadable field gives an empty optional, which is unequal to any number and so
            // fails here too.
            if (ParseInt(f[5]) != drawn)
                fail(name, lineNo, "x_drawn_px must be " + std::to_string(drawn) + " for ix " + std::to_string(a.ix));
            if (!f[6].empty()) {
                row.xArcmin = ParsePlainDecimal(f[6]);
                if (!row.xArcmin)
                    fail(name, lineNo, "x_arcmin must be empty or a number >= 0");
            }
        }
        // answerAt is 7 or 5 depending on the layout; the three durations and the time follow it
        // directly, at answerAt + 1 to answerAt + 4.
        const auto ir = ParseInt(f[answerAt]);
        if (!ir || *ir < -1 || *ir > 1)
            fail(name, lineNo, "answer must be -1, 0 or 1");
        a.ir = *ir;
        const auto response = ParsePlainDecimal(f[answerAt + 1]);
        const auto standard = ParsePlainDecimal(f[answerAt + 2]);
        const auto comparison = ParsePlainDecimal(f[answerAt + 3]);
        if (!response || !standard || !comparison)
            fail(name, lineNo, "response_ms, standard_ms and comparison_ms must be numbers >= 0");
        row.responseMs = *response;
        row.standardMs = *standard;
        row.comparisonMs = *comparison;
        if (!plainText(f[answerAt + 4]))
            fail(name, lineNo, "time is missing or not plain text");
        row.time = f[answerAt + 4];
        data.rows.push_back(std::move(row));
        pos = end + 1;
        // Moved on only after the whole row has passed its checks and been stored, so it always
        // ends on a line boundary.
        data.completeBytes = pos;
    }
    return data;
}

void RecordsOfCompleteData(const TrialData& data, const std::string& name, std::vector<TTrialRec>& series1,
                           std::vector<TTrialRec>& series2, int trials)
{
    // Thrown before the outputs are touched, so the caller's vectors keep their content when the
    // data is incomplete.
    if (data.rows.size() != std::size_t(trials))
        throw DataFileError(name + ": the experiment is not finished (" + std::to_string(data.rows.size())
                            + " of " + std::to_string(trials) + " trials)");
    // ParseTrialData has checked the numbering: records 1, 2, ... of each
    // series, in trial order.
    series1.clear();
    // The two vectors must be separate objects, since the loop below appends to one or the other
    // by series.
    series2.clear();
    for (const TrialRow& r : data.rows)
        (r.answer.series == 1 ? series1 : series2).push_back({r.answer.ix, r.answer.ir});
}

namespace {

std::string withExtension(const std::string& sessionPath, const char* extension)
{
    // "a.session" becomes "a.csv", while a path without that ending keeps its whole name and gets
    // the extension added.
    constexpr std::string_view ext = ".session";
    return endsWith(sessionPath, ext) ? sessionPath.substr(0, sessionPath.size() - ext.size()) + extension
                                      : sessionPath + extension;
}

} // namespace

std::string DataPathOf(const std::string& sessionPath)
{
    return withExtension(sessionPath, ".csv");
}

std::string JsonPathOf(const std::string& sessionPath)
{
    return withExtension(sessionPath, ".json");
}

// The inverse of DataPathOf for names ending in ".session". A path that is nothing but ".csv" has
// no stem and gives nothing.
std::optional<std::string> SessionPathOf(const std::string& dataPath)
{
    constexpr std::string_view ext = ".csv";
    if (dataPath.size() <= ext.size() || !endsWith(dataPath, ext))
        return std::nullopt;
    return dataPath.substr(0, dataPath.size() - ext.size()) + ".session";
}

namespace {

// Whether s holds digits where `pattern` has '9' and the same character
// elsewhere.
bool fitsPattern(std::string_view s, std::string_view pattern)
{
    // The sizes must agree first, because equal walks through the pattern for the length of s
    // without a bound of its own.
    return s.size() == pattern.size() && std::equal(s.begin(), s.end(), pattern.begin(), [](char c, char p) {
               return p == '9' ? isDigit(c) : c == p;
           });
}

} // namespace

// Takes the stamp from the end of the name, whatever precedes it:
// "psi3-sub-07-12345678-123456-2.csv" gives "12345678-123456".
std::optional<std::string> FileStampOfName(std::string_view dataPath)
{
    constexpr std::string_view kPattern = "-99999999-999999";
    if (!endsWith(dataPath, ".csv"))
        return std::nullopt;
    std::string_view stem = dataPath.substr(0, dataPath.size() - 4);
    // "-N" after the time for the N-th session started in one second.
    const std::size_t dash = stem.rfind('-');
    // A counter has one to four digits, so with its dash it is at most 5 long. The dash and six
    // digits of the time are 7 long and are not mistaken for one. The bound on dash keeps the
    // subtraction from wrapping.
    if (dash != std::string_view::npos && dash + 1 < stem.size()
        && std::all_of(stem.begin() + std::ptrdiff_t(dash) + 1, stem.end(), isDigit)
        && stem.size() - dash <= 5 && dash >= kPattern.size()
        && fitsPattern(stem.substr(dash - kPattern.size(), kPattern.size()), kPattern))
        stem = stem.substr(0, dash);
    // Without this size test the start position would wrap for a short name and substr would
    // throw.
    if (stem.size() < kPattern.size() || !fitsPattern(stem.substr(stem.size() - kPattern.size()), kPattern))
        return std::nullopt;
    // The + 1 drops the dash that begins the pattern, leaving 15 of its 16 characters.
    return std::string(stem.substr(stem.size() - kPattern.size() + 1));
}

std::string SessionFileStem(const StoredSessionInfo& info, std::time_t secs, int n)
{
    // The name says when the session started, to the second of the time
    // its files record.
    const std::string time = FileStampOfTime(info.started).value_or(FileStamp(secs));
    // Participant "07", session "2" and n = 3 give "psi3-sub-07-ses-2-", the time and "-3". Labels
    // that are not set leave out their part together with its prefix.
    std::string stem = "psi3-";
    if (!info.participant.empty())
        stem += "sub-" + info.participant + "-";
    if (!info.session.empty())
        stem += "ses-" + info.session + "-";
    stem += time;
    // The first session of a second has no suffix, and the next gets "-2". FileStampOfName takes
    // this suffix off again, up to four digits.
    if (n > 1)
        stem.append("-").append(std::to_string(n));
    return stem;
}

} // namespace psi
