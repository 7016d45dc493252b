#include "formats/datafile.h"

#include "model/model.h"
#include "io/safewrite.h"
#include "formats/sidecar.h"
#include "io/smallfile.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <iterator>
#include <span>

namespace psi {

namespace {

constexpr std::string_view kSessionTitle = "# psi3 trial data session";
// What each column holds, in the two layouts.
enum class Column { Int, Answer, Decimal, OptionalDecimal, Time };
constexpr Column kLayout[] = {Column::Int,     Column::Int,     Column::Int,     Column::Int,
                              Column::Int,     Column::Int,     Column::OptionalDecimal, Column::Answer,
                              Column::Decimal, Column::Decimal, Column::Decimal, Column::Time};
constexpr Column kLayoutWithoutAngles[] = {Column::Int,     Column::Int,     Column::Int,     Column::Int,
                                           Column::Int,     Column::Answer,  Column::Decimal, Column::Decimal,
                                           Column::Decimal, Column::Time};

std::span<const Column> layout(bool withAngles)
{
    if (withAngles)
        return kLayout;
    return kLayoutWithoutAngles;
}

[[noreturn]] void fail(const std::string& name, std::size_t line, const std::string& what)
{
    throw DataFileError(name + ":" + std::to_string(line) + ": " + what);
}

[[noreturn]] void failSystem(const std::string& path, const std::string& what, int err)
{
    throw DataFileError(path + ": " + what + ": " + std::strerror(err));
}

std::vector<std::string_view> split(std::string_view s, char sep)
{
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos)
            return out;
        start = p + 1;
    }
}

std::string_view withoutCr(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// Numbers in these files are read and written with from_chars/to_chars,
// which ignore the locale: a German or French desktop must not turn
// "813.500" into "813,500" (an extra CSV column) or refuse to read it back.

// An integer as the program writes it: an optional minus sign and digits,
// never "-0".
std::optional<int> parseInt(std::string_view s)
{
    int v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || s == "-0")
        return std::nullopt;
    return v;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A decimal as the program writes it: digits, optionally a point and more
// digits; no sign, exponent, hexadecimal, "inf" or "nan".
std::optional<double> parseNonNegative(std::string_view s)
{
    const std::size_t point = s.find('.');
    const std::string_view whole = s.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
    if (s.size() > 400 || whole.empty() || !std::all_of(whole.begin(), whole.end(), isDigit)
        || (point != std::string_view::npos && fraction.empty())
        || !std::all_of(fraction.begin(), fraction.end(), isDigit))
        return std::nullopt;
    double v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Milliseconds with three decimals, e.g. 813.500.
std::string fixed3(double v)
{
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    return ec == std::errc() ? std::string(buf, end) : std::string("0.000");
}

// The shortest decimal that reads back as the same value, e.g. 96 or 72.27.
std::string shortestDecimal(double v)
{
    char buf[400];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// Printable ASCII only: the time is the one free-text field.
bool plainText(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 127 && c != ','; });
}

// No control characters (a value ends at its line end; a stray CR or escape
// would change what a message shows).
bool noControls(std::string_view s)
{
    return std::none_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

void writeAll(int fd, std::string_view bytes, const std::string& path)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failSystem(path, "cannot write", errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string dirOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A rename or a new file lasts only once its folder is on disk too.
void syncDir(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        failSystem(dir, "cannot open the folder", errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0 && err != EINVAL)
        failSystem(dir, "cannot sync the folder", err);
}

// The session file is replaced as a whole (see WriteFileSafely: a random
// temporary name created with O_EXCL, synced, renamed, the folder synced).
// The program created it: anything but a regular file in its place (a link
// planted there) is refused rather than followed.
void replaceSessionFile(const std::string& path, std::string_view content)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw DataFileError(path + ": not a regular file");
    std::string reason;
    switch (WriteFileSafely(path, content, &reason)) {
    case WriteOutcome::Written: return;
    case WriteOutcome::NotRegularFile: throw DataFileError(path + ": it is " + reason + ", not a regular file");
    case WriteOutcome::Failed: throw DataFileError(path + ": cannot write: " + reason);
    }
}

// The comparison length in whole pixels; the grid's lengths are integers.
int xPixels(int ix)
{
    return static_cast<int>(XValue(ix));
}

bool endsWith(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The characters a column can hold, for a row cut off in the middle.
bool fitsColumn(Column column, char c)
{
    switch (column) {
    case Column::Answer: return c == '-' || c == '0' || c == '1';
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
    switch (column) {
    case Column::Int:
    case Column::Answer: return parseInt(f).has_value();
    case Column::OptionalDecimal: return f.empty() || parseNonNegative(f);
    case Column::Decimal: return parseNonNegative(f).has_value();
    case Column::Time: return true;
    }
    return false;
}

// Whether `tail` (no line end) is the beginning of what the program writes
// as trial `trial`: whole fields of the right kind, then a part of the next.
bool couldBeTornRow(std::string_view tail, int trial, std::span<const Column> columns)
{
    const std::vector<std::string_view> f = split(tail, ',');
    if (f.size() > columns.size())
        return false;
    for (std::size_t c = 0; c < f.size(); ++c) {
        if (!std::all_of(f[c].begin(), f[c].end(), [&](char ch) { return fitsColumn(columns[c], ch); }))
            return false;
        const bool whole = c + 1 < f.size();
        if (whole && !wholeField(columns[c], f[c]))
            return false;
    }
    if (f.size() > 1 && parseInt(f[0]) != trial)
        return false;
    return true;
}

} // namespace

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
        if (b < 0x20 || b == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "%02X", static_cast<unsigned>(b));
            shown = std::string("U+00") + code;
        } else {
            // The whole character, also when it takes several bytes (UTF-8).
            const std::size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
            shown = "\"" + std::string(label.substr(i, n)) + "\"";
        }
        return "the character " + shown + " is not allowed (only letters A-Z, a-z and digits 0-9)";
    }
    if (label.size() > kMaxLabel)
        return "it is longer than " + std::to_string(kMaxLabel) + " characters";
    return std::nullopt;
}

std::string FormatTrialRow(const TrialRow& r, bool withAngles)
{
    const AnsweredTrial& a = r.answer;
    std::string out = std::to_string(a.trial) + ',' + std::to_string(a.series) + ',' + std::to_string(a.record)
        + ',' + std::to_string(a.ix) + ',' + std::to_string(xPixels(a.ix)) + ',';
    if (withAngles)
        out += std::to_string(DrawnColumns(xPixels(a.ix))) + ',' + (r.xArcmin ? fixed3(*r.xArcmin) : "") + ',';
    return out + std::to_string(a.ir) + ',' + fixed3(r.responseMs) + ',' + fixed3(r.standardMs) + ','
        + fixed3(r.comparisonMs) + ',' + r.time + '\n';
}

namespace {

// An optional decimal: empty for unknown (0).
std::string optionalDecimal(double v)
{
    return v > 0 ? shortestDecimal(v) : std::string();
}

std::string signedDecimal(double v)
{
    return (v < 0 ? "-" + shortestDecimal(-v) : shortestDecimal(v));
}

std::optional<double> parseSigned(std::string_view s)
{
    if (!s.empty() && s[0] == '-') {
        const auto v = parseNonNegative(s.substr(1));
        if (!v || *v == 0)
            return std::nullopt;  // never "-0"
        return -*v;
    }
    return parseNonNegative(s);
}

// The keys of the session file in the order written; the first seven are
// in every version's files, the others may be missing in older ones.
enum Key {
    kVersion, kStarted, kSeriesOrder, kWidthPx, kHeightPx, kLogicalDpi, kStatus,
    kParticipant, kSession, kReportedWidthMm, kReportedHeightMm, kWidthMm, kRefreshHz, kDistanceCm,
    kSimMean, kSimSigma, kSimCriterion, kSimLapse, kSimSeed, kKeyCount
};
constexpr int kRequiredKeys = kStatus + 1;
constexpr const char* kKeys[kKeyCount] = {
    "version", "started", "series_order", "screen_width_px", "screen_height_px", "logical_dpi", "status",
    "participant", "session", "reported_width_mm", "reported_height_mm", "screen_width_mm", "refresh_hz",
    "viewing_distance_cm", "simulated_mean_px", "simulated_sigma_px", "simulated_criterion_px",
    "simulated_lapse", "simulated_seed"};
constexpr Key kWriteOrder[] = {kVersion, kStarted, kParticipant, kSession, kSeriesOrder, kWidthPx, kHeightPx,
                               kLogicalDpi, kReportedWidthMm, kReportedHeightMm, kWidthMm, kRefreshHz,
                               kDistanceCm, kSimMean, kSimSigma, kSimCriterion, kSimLapse, kSimSeed, kStatus};

} // namespace

std::string FormatSessionFile(const SessionInfo& info)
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
            for (int t = 1; t <= kTrials; ++t)
                value += static_cast<char>('0' + info.order[static_cast<std::size_t>(t)]);
            break;
        case kWidthPx: value = std::to_string(g.widthPx); break;
        case kHeightPx: value = std::to_string(g.heightPx); break;
        case kLogicalDpi: value = shortestDecimal(info.logicalDpi); break;
        case kReportedWidthMm: value = shortestDecimal(g.reportedWidthMm); break;
        case kReportedHeightMm: value = shortestDecimal(g.reportedHeightMm); break;
        case kWidthMm: value = optionalDecimal(g.widthMm); break;
        case kRefreshHz: value = optionalDecimal(g.refreshHz); break;
        case kDistanceCm: value = optionalDecimal(g.viewingDistanceCm); break;
        case kStatus: value = info.complete ? "complete" : "running"; break;
        default:
            if (!info.simulated)
                continue;
            const SimulatedObserver& o = *info.simulated;
            value = key == kSimMean ? signedDecimal(o.mean)
                : key == kSimSigma  ? shortestDecimal(o.sigma)
                : key == kSimCriterion ? shortestDecimal(o.criterion)
                : key == kSimLapse ? shortestDecimal(o.lapse)
                                   : std::to_string(o.seed);
        }
        out.append(kKeys[key]).append("=").append(value).append("\n");
    }
    return out;
}

SessionInfo ParseSessionFile(std::string_view text, const std::string& name)
{
    const std::vector<std::string_view> lines = split(text, '\n');
    if (lines.empty() || withoutCr(lines[0]) != kSessionTitle)
        fail(name, 1, "not a psi3 session file (it must begin with \"" + std::string(kSessionTitle) + "\")");
    SessionInfo info;
    DisplayGeometry& g = info.geometry;
    bool seen[kKeyCount] = {};
    int simulatedKeys = 0;
    for (std::size_t n = 1; n < lines.size(); ++n) {
        const std::string_view line = withoutCr(lines[n]);
        if (line.empty())
            continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            fail(name, n + 1, "expected key=value");
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        const auto k = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const char* s) { return key == s; });
        if (k == std::end(kKeys))
            fail(name, n + 1, "unknown key \"" + std::string(key.substr(0, 40)) + "\"");
        const auto idx = static_cast<Key>(k - std::begin(kKeys));
        if (seen[idx])
            fail(name, n + 1, "\"" + std::string(key) + "\" is given twice");
        seen[idx] = true;
        auto bad = [&] { fail(name, n + 1, "invalid value for \"" + std::string(key) + "\""); };
        if (!noControls(value))
            bad();
        auto number = [&](bool optional) {
            if (optional && value.empty())
                return 0.0;
            const auto v = parseNonNegative(value);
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
            if (value.size() != std::size_t(kTrials))
                bad();
            for (int t = 1; t <= kTrials; ++t) {
                const char c = value[std::size_t(t - 1)];
                if (c != '1' && c != '2')
                    bad();
                info.order[std::size_t(t)] = c - '0';
            }
            if (std::count(info.order.begin() + 1, info.order.end(), 1) != kTrialsPerSeries)
                bad();
            break;
        }
        case kWidthPx:
        case kHeightPx: {
            const auto v = parseInt(value);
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
            if (!info.simulated)
                info.simulated.emplace();
            SimulatedObserver& o = *info.simulated;
            ++simulatedKeys;
            if (idx == kSimSeed) {
                const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), o.seed);
                if (value.empty() || !isDigit(value[0]) || ec != std::errc() || p != value.data() + value.size())
                    bad();
            } else if (idx == kSimMean) {
                const auto v = parseSigned(value);
                if (!v)
                    bad();
                o.mean = *v;
            } else {
                (idx == kSimSigma ? o.sigma : idx == kSimCriterion ? o.criterion : o.lapse) = number(false);
            }
            break;
        }
        case kKeyCount: break;
        }
    }
    for (int i = 0; i < kRequiredKeys; ++i)
        if (!seen[i])
            fail(name, lines.size(), std::string("\"") + kKeys[i] + "\" is missing");
    if (simulatedKeys != 0 && simulatedKeys != kKeyCount - kSimMean)
        fail(name, lines.size(), "the simulated observer is given only in part");
    return info;
}

TrialData ParseTrialData(std::string_view text, const std::string& name, const SeriesOrderArray* order)
{
    TrialData data;
    const std::size_t headerEnd = text.find('\n');
    const std::string_view header =
        headerEnd == std::string_view::npos ? std::string_view() : withoutCr(text.substr(0, headerEnd));
    if (header != kTrialDataHeader && header != kTrialDataHeaderWithoutAngles)
        fail(name, 1, std::string("not a psi3 trial data file (the first line must be \"") + kTrialDataHeader
                          + "\")");
    data.withAngles = header == kTrialDataHeader;
    const std::span<const Column> columns = layout(data.withAngles);
    // Where the columns after x_value are.
    const std::size_t answerAt = data.withAngles ? 7 : 5;
    data.completeBytes = headerEnd + 1;
    int records[3] = {0, 0, 0};
    std::size_t pos = headerEnd + 1;
    std::size_t lineNo = 1;
    while (pos < text.size()) {
        ++lineNo;
        const std::size_t end = text.find('\n', pos);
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
        const std::vector<std::string_view> f = split(line, ',');
        if (f.size() != columns.size())
            fail(name, lineNo, "expected " + std::to_string(columns.size()) + " columns, found "
                                   + std::to_string(f.size()));
        TrialRow row;
        AnsweredTrial& a = row.answer;
        const int expectedTrial = static_cast<int>(data.rows.size()) + 1;
        const auto trial = parseInt(f[0]);
        if (!trial || *trial != expectedTrial)
            fail(name, lineNo, "trial should be " + std::to_string(expectedTrial));
        if (expectedTrial > kTrials)
            fail(name, lineNo, "more than 80 trials");
        a.trial = *trial;
        const auto series = parseInt(f[1]);
        if (!series || (*series != 1 && *series != 2))
            fail(name, lineNo, "series must be 1 or 2");
        if (order && (*order)[std::size_t(a.trial)] != *series)
            fail(name, lineNo, "series differs from the session's series order");
        a.series = *series;
        const auto record = parseInt(f[2]);
        if (!record || *record != records[a.series] + 1)
            fail(name, lineNo, "record should be " + std::to_string(records[a.series] + 1));
        if (*record > kTrialsPerSeries)
            fail(name, lineNo, "more than 40 records in series " + std::to_string(a.series));
        a.record = records[a.series] = *record;
        const auto ix = parseInt(f[3]);
        if (!ix || *ix < 0 || *ix >= kNX)
            fail(name, lineNo, "ix must be 0..30");
        a.ix = *ix;
        const auto x = parseInt(f[4]);
        if (!x || *x != xPixels(a.ix))
            fail(name, lineNo, "x_value must be " + std::to_string(xPixels(a.ix)) + " for ix "
                                   + std::to_string(a.ix));
        if (data.withAngles) {
            const int drawn = DrawnColumns(xPixels(a.ix));
            if (parseInt(f[5]) != drawn)
                fail(name, lineNo, "x_drawn_px must be " + std::to_string(drawn) + " for ix " + std::to_string(a.ix));
            if (!f[6].empty()) {
                row.xArcmin = parseNonNegative(f[6]);
                if (!row.xArcmin)
                    fail(name, lineNo, "x_arcmin must be empty or a number >= 0");
            }
        }
        const auto ir = parseInt(f[answerAt]);
        if (!ir || *ir < -1 || *ir > 1)
            fail(name, lineNo, "answer must be -1, 0 or 1");
        a.ir = *ir;
        const auto response = parseNonNegative(f[answerAt + 1]);
        const auto standard = parseNonNegative(f[answerAt + 2]);
        const auto comparison = parseNonNegative(f[answerAt + 3]);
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
        data.completeBytes = pos;
    }
    return data;
}

void RecordsOfCompleteData(const TrialData& data, const std::string& name,
                           std::array<TTrialRec, kTrialsPerSeries>& series1,
                           std::array<TTrialRec, kTrialsPerSeries>& series2)
{
    if (data.rows.size() != std::size_t(kTrials))
        throw DataFileError(name + ": the experiment is not finished (" + std::to_string(data.rows.size())
                            + " of 80 trials)");
    // ParseTrialData has checked the numbering: 40 records of each series.
    for (const TrialRow& r : data.rows) {
        auto& series = r.answer.series == 1 ? series1 : series2;
        series[std::size_t(r.answer.record - 1)] = {r.answer.ix, r.answer.ir};
    }
}

std::vector<AnsweredTrial> Session::answers() const
{
    std::vector<AnsweredTrial> out;
    for (const TrialRow& r : data.rows)
        out.push_back(r.answer);
    return out;
}

std::string ReadSmallFile(const std::string& path)
{
    std::string reason;
    std::optional<std::string> bytes = ReadBoundedFile(path, 1 << 20, &reason);
    if (!bytes)
        throw DataFileError(path + ": " + reason);
    return std::move(*bytes);
}

std::optional<std::string> DataFolderProblem(const std::string& dir)
{
    if (dir.empty())
        return "no folder is given";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return ec ? ec.message() : std::string(std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return "it is not a folder";
    // An unnamed file that vanishes on close: the real test of "can create a
    // file here" (permissions, a read-only or full file system), which
    // access() cannot give for root.
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return std::nullopt;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR)
        return std::strerror(errno);
    // A file system without unnamed files.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return std::strerror(errno);
    return std::nullopt;
}

namespace {

std::string withExtension(const std::string& sessionPath, const char* extension)
{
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

std::optional<std::string> SessionPathOf(const std::string& dataPath)
{
    constexpr std::string_view ext = ".csv";
    if (dataPath.size() <= ext.size() || !endsWith(dataPath, ext))
        return std::nullopt;
    return dataPath.substr(0, dataPath.size() - ext.size()) + ".session";
}

std::optional<SessionLock> SessionLock::TryLock(const std::string& dataPath)
{
    const int fd = ::open(dataPath.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        failSystem(dataPath, "cannot open", errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return std::nullopt;
        failSystem(dataPath, "cannot lock", err);
    }
    return SessionLock(fd);
}

SessionLock::SessionLock(SessionLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

SessionLock& SessionLock::operator=(SessionLock&& o) noexcept
{
    if (this != &o) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

SessionLock::~SessionLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

namespace {

std::shared_ptr<const SessionLock> lockSession(const std::string& dataPath)
{
    std::optional<SessionLock> lock = SessionLock::TryLock(dataPath);
    if (!lock)
        throw SessionInUse(dataPath + ": the session is in use by another running psi3");
    return std::make_shared<const SessionLock>(std::move(*lock));
}

Session loadLocked(const std::string& sessionPath, SessionInfo info, std::shared_ptr<const SessionLock> lock)
{
    Session s;
    s.sessionPath = sessionPath;
    s.dataPath = DataPathOf(sessionPath);
    s.info = std::move(info);
    s.lock = std::move(lock);
    s.data = ParseTrialData(ReadSmallFile(s.dataPath), s.dataPath, &s.info.order);
    return s;
}

} // namespace

Session LoadSession(const std::string& sessionPath)
{
    auto lock = lockSession(DataPathOf(sessionPath));
    return loadLocked(sessionPath, ParseSessionFile(ReadSmallFile(sessionPath), sessionPath), std::move(lock));
}

std::vector<SessionScan> FindUnfinishedSessions(const std::string& dir, int* inUse)
{
    if (inUse)
        *inUse = 0;
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view n = e->d_name;
            if (n.size() > 5 && n.substr(0, 5) == "psi3-" && endsWith(n, ".session"))
                names.emplace_back(n.substr(0, n.size() - std::string_view(".session").size()));
        }
        ::closedir(d);
    }
    // The names carry the start time after the labels, and a second session
    // started in the same second gets "-2" after it: newest first.
    auto stamp = [](std::string_view n) {
        n.remove_prefix(5);  // "psi3-"
        for (const std::string_view label : {"sub-", "ses-"}) {
            if (n.substr(0, 4) == label) {
                const std::size_t dash = n.find('-', 4);
                n.remove_prefix(dash == std::string_view::npos ? n.size() : dash + 1);
            }
        }
        return n;
    };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        return stamp(a) != stamp(b) ? stamp(a) > stamp(b) : a > b;
    });
    for (std::string& n : names)
        n += ".session";
    std::vector<SessionScan> out;
    for (const std::string& n : names) {
        SessionScan scan;
        scan.sessionPath = dir + "/" + n;
        const std::string dataPath = DataPathOf(scan.sessionPath);
        try {
            // The lock first: what another program holds is not even read.
            try {
                scan.lock = lockSession(dataPath);
            } catch (const SessionInUse&) {
                if (inUse)
                    ++*inUse;
                continue;
            } catch (const DataFileError&) {
                // No CSV to lock (it is reported below as the damage).
            }
            SessionInfo info = ParseSessionFile(ReadSmallFile(scan.sessionPath), scan.sessionPath);
            if (info.complete)
                continue;
            if (!scan.lock)
                scan.lock = lockSession(dataPath);  // says why the CSV cannot be opened
            scan.session = loadLocked(scan.sessionPath, std::move(info), scan.lock);
        } catch (const DataFileError& e) {
            scan.session.reset();
            scan.error = e.what();
        }
        out.push_back(std::move(scan));
    }
    return out;
}

std::string IsoLocalTimeNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return IsoLocalTime(secs, static_cast<int>(ms));
}

std::string IsoLocalTime(std::time_t secs, int ms)
{
    std::tm local {};
    ::localtime_r(&secs, &local);
    char date[32];
    char zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);  // +hhmm
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03d%.3s:%.2s", date, ms, zone, zone + 3);
    return out;
}

TrialDataWriter TrialDataWriter::Create(const std::string& dir, const SessionInfo& info)
{
    const std::time_t secs = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&secs, &local);
    char time[32];
    std::strftime(time, sizeof time, "%Y%m%d-%H%M%S", &local);
    for (const std::string* label : {&info.participant, &info.session})
        if (const auto problem = LabelProblem(*label))
            throw DataFileError("invalid label \"" + *label + "\": " + *problem);
    std::string stamp = "psi3-";
    if (!info.participant.empty())
        stamp += "sub-" + info.participant + "-";
    if (!info.session.empty())
        stamp += "ses-" + info.session + "-";
    stamp += time;

    TrialDataWriter w;
    w.info_ = info;
    w.info_.complete = false;
    // Two experiments started in the same second get -2, -3, ...
    for (int n = 1; w.fd_ < 0; ++n) {
        std::string base = dir;
        base.append("/").append(stamp);
        if (n > 1)
            base.append("-").append(std::to_string(n));
        w.dataPath_ = base + ".csv";
        w.sessionPath_ = base + ".session";
        w.jsonPath_ = base + ".json";
        struct stat st {};
        if (::lstat(w.sessionPath_.c_str(), &st) == 0)
            continue;
        w.fd_ = ::open(w.dataPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
        if (w.fd_ < 0 && (errno != EEXIST || n > 1000))
            failSystem(w.dataPath_, "cannot create the trial data file", errno);
    }
    try {
        // Locked before the session file exists, so no other program ever
        // sees the session unlocked.
        if (::flock(w.fd_, LOCK_EX | LOCK_NB) != 0)
            failSystem(w.dataPath_, "cannot lock", errno);
        const std::string header = std::string(kTrialDataHeader) + "\n";
        writeAll(w.fd_, header, w.dataPath_);
        if (::fdatasync(w.fd_) != 0)
            failSystem(w.dataPath_, "cannot sync", errno);
        w.size_ = static_cast<off_t>(header.size());
        replaceSessionFile(w.jsonPath_, FormatJsonSidecar(w.info_));
        // The session file comes last: a session exists only with its CSV.
        replaceSessionFile(w.sessionPath_, FormatSessionFile(w.info_));
    } catch (...) {
        ::close(w.fd_);
        w.fd_ = -1;
        ::unlink(w.jsonPath_.c_str());
        ::unlink(w.dataPath_.c_str());
        throw;
    }
    return w;
}

TrialDataWriter TrialDataWriter::Continue(const Session& session)
{
    TrialDataWriter w;
    w.info_ = session.info;
    w.dataPath_ = session.dataPath;
    w.sessionPath_ = session.sessionPath;
    w.jsonPath_ = JsonPathOf(session.sessionPath);
    w.withAngles_ = session.data.withAngles;
    if (!session.lock)
        throw DataFileError(w.dataPath_ + ": the session is not locked");
    // A second descriptor of the locked open file: it shares the lock, which
    // thus lasts as long as the writer, whatever becomes of `session`.
    w.fd_ = ::fcntl(session.lock->fd(), F_DUPFD_CLOEXEC, 0);
    if (w.fd_ < 0 || ::fcntl(w.fd_, F_SETFL, O_APPEND) != 0)
        failSystem(w.dataPath_, "cannot open the trial data file", errno);
    w.size_ = static_cast<off_t>(session.data.completeBytes);
    if (session.data.tornLastLine) {
        if (::ftruncate(w.fd_, w.size_) != 0 || ::fdatasync(w.fd_) != 0)
            failSystem(w.dataPath_, "cannot remove the cut-off last line", errno);
    }
    return w;
}

TrialDataWriter::TrialDataWriter(TrialDataWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(o.size_), appending_(o.appending_), withAngles_(o.withAngles_),
      dataPath_(std::move(o.dataPath_)), sessionPath_(std::move(o.sessionPath_)), jsonPath_(std::move(o.jsonPath_)),
      info_(std::move(o.info_))
{
}

TrialDataWriter& TrialDataWriter::operator=(TrialDataWriter&& o) noexcept
{
    if (this != &o) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        size_ = o.size_;
        appending_ = o.appending_;
        withAngles_ = o.withAngles_;
        dataPath_ = std::move(o.dataPath_);
        sessionPath_ = std::move(o.sessionPath_);
        jsonPath_ = std::move(o.jsonPath_);
        info_ = std::move(o.info_);
    }
    return *this;
}

TrialDataWriter::~TrialDataWriter()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void TrialDataWriter::Append(TrialRow row)
{
    if (fd_ < 0)
        throw DataFileError(dataPath_ + ": the trial data file is closed");
    if (!appending_)
        throw DataFileError(dataPath_ + ": no more rows are written after a failed one");
    row.xArcmin = ArcminOfPixels(info_.geometry, DrawnColumns(xPixels(row.answer.ix)));
    const std::string line = FormatTrialRow(row, withAngles_);
    // One write: a crash leaves a whole row or a torn last line, which the
    // reader ignores.  A failure that the program sees (a full disk writes
    // part of the row) is undone at once.
    try {
        writeAll(fd_, line, dataPath_);
        if (::fdatasync(fd_) != 0)
            failSystem(dataPath_, "cannot sync", errno);
    } catch (const DataFileError& e) {
        appending_ = false;
        if (::ftruncate(fd_, size_) != 0 || ::fdatasync(fd_) != 0)
            throw DataFileError(std::string(e.what()) + "; the part of the row written could not be removed: "
                                + std::strerror(errno));
        throw;
    }
    size_ += static_cast<off_t>(line.size());
}

void TrialDataWriter::MarkComplete()
{
    info_.complete = true;
    replaceSessionFile(sessionPath_, FormatSessionFile(info_));
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void TrialDataWriter::Discard()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    DeleteSession(sessionPath_);
}

void DeleteSession(const std::string& sessionPath)
{
    const std::string dataPath = DataPathOf(sessionPath);
    // The session file first: without it the CSV is no longer offered.
    if (::unlink(sessionPath.c_str()) != 0 && errno != ENOENT)
        failSystem(sessionPath, "cannot delete", errno);
    if (::unlink(dataPath.c_str()) != 0 && errno != ENOENT)
        failSystem(dataPath, "cannot delete", errno);
    const std::string jsonPath = JsonPathOf(sessionPath);
    if (::unlink(jsonPath.c_str()) != 0 && errno != ENOENT)
        failSystem(jsonPath, "cannot delete", errno);
    syncDir(dirOf(sessionPath));
}

} // namespace psi
