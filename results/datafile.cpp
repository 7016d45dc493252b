/*
 * Keeps an experiment on disk as two files side by side: a small key=value session file with the
 * series order and a status, and a CSV that grows by one synced row per answer. A writer creates
 * or reopens the pair, appends rows and finally rewrites the session file as complete. Loading
 * parses the session first, because its series order is then checked against the CSV rows. The
 * parsers accept just what the formatters here produce, so format and parser must change together.
 * File and format errors surface as DataFileError, with the path or given name in front.
 */
#include "datafile.h"

#include "model.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <iterator>

namespace psi {

namespace {

// Written as the first line and compared whole on reading, so changing it makes existing session
// files unreadable.
constexpr std::string_view kSessionTitle = "# psi3 trial data session";
// Must equal the number of fields FormatTrialRow writes and ParseTrialData indexes, f[0] to f[9].
constexpr int kColumns = 10;

// Line numbers count from 1, so callers that hold a zero-based index pass n + 1.
[[noreturn]] void fail(const std::string& name, std::size_t line, const std::string& what)
{
    throw DataFileError(name + ":" + std::to_string(line) + ": " + what);
}

// The error number comes in as an argument because cleanup such as close or unlink may overwrite
// errno before the message is built.
[[noreturn]] void failSystem(const std::string& path, const std::string& what, int err)
{
    throw DataFileError(path + ": " + what + ": " + std::strerror(err));
}

// Empty pieces are kept: "a,,b" gives three pieces, and text that ends in the separator gives a
// last empty one. Empty input gives one empty piece, so the result is never empty. The pieces
// point into s and live no longer than its buffer.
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

// Lets files whose lines end in CR LF parse like those with LF alone; one CR at most is removed.
std::string_view withoutCr(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// The whole field must be the number: "12a" stops at the a and is refused, as are "+1", " 1", an
// empty field and a value too large for int. A minus sign is accepted, which the answer column
// needs for -1.
std::optional<int> parseInt(std::string_view s)
{
    int v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size())
        return std::nullopt;
    return v;
}

std::optional<double> parseNonNegative(std::string_view s)
{
    // Requiring a leading digit shuts out what strtod would otherwise take: leading blanks, signs,
    // "inf" and "nan". It also refuses ".5".
    if (s.empty() || s.size() > 40 || !(s[0] >= '0' && s[0] <= '9'))
        return std::nullopt;
    // strtod needs a terminating zero, which a view into the middle of a line doesn't have.
    const std::string copy(s);
    char* end = nullptr;
    // strtod sets errno only on a range error and never clears it, so a stale value would reject a
    // good number.
    errno = 0;
    const double v = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(v) || v < 0)
        return std::nullopt;
    return v;
}

std::string fixed3(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// Printable ASCII only: the time is the one free-text field.
bool plainText(std::string_view s)
{
    // Keeps '!' to '~' without the comma, which would split the CSV row into an extra column.
    // Bytes of non-ASCII text fail whether char is signed (negative) or unsigned (above 126).
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 127 && c != ','; });
}

// write may take fewer bytes than offered, so the loop goes on with the rest; an interrupted call
// is simply repeated.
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

// "d/a" gives "d", "/a" gives "/", and a bare "a" gives ".", so the result can always be opened as
// a folder name.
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
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fd);
    // EINVAL means that the file system can't sync a folder at all; that is tolerated, while real
    // I/O errors are reported.
    if (rc != 0 && err != EINVAL)
        failSystem(dir, "cannot sync the folder", err);
}

// Temporary file, sync, rename over the target, sync the folder.
void writeAtomically(const std::string& path, std::string_view content)
{
    // The temporary file sits in the target's own folder because rename can't cross file systems.
    // Readers see either the old content or the new, never a half-written file.
    const std::string tmp = path + ".tmp";
    // O_TRUNC reuses a temporary file left by a crash, and O_NOFOLLOW makes the open fail if that
    // name is a symbolic link.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        failSystem(tmp, "cannot create", errno);
    try {
        writeAll(fd, content, tmp);
        // The content has to be on disk before the rename; otherwise a power cut could leave the
        // final name on an empty or partial file.
        if (::fdatasync(fd) != 0)
            failSystem(tmp, "cannot sync", errno);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // Stands outside the try block so that a failed close isn't followed by a second close of the
    // same descriptor.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        failSystem(tmp, "cannot close", err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        failSystem(path, "cannot replace", err);
    }
    syncDir(dirOf(path));
}

// The path must end in ".session": that many characters are cut off unchecked, so "d/a.session"
// gives "d/a.csv".
std::string dataPathFor(const std::string& sessionPath)
{
    constexpr std::string_view ext = ".session";
    return sessionPath.substr(0, sessionPath.size() - ext.size()) + ".csv";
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

} // namespace

// The fields stand in the order in which ParseTrialData reads them. The pixel length follows from
// ix and is written as well, which lets the reader cross-check the two. Times are rounded to three
// decimals, 12.5 becoming "12.500".
std::string FormatTrialRow(const TrialRow& r)
{
    const AnsweredTrial& a = r.answer;
    return std::to_string(a.trial) + ',' + std::to_string(a.series) + ',' + std::to_string(a.record) + ','
        + std::to_string(a.ix) + ',' + std::to_string(xPixels(a.ix)) + ',' + std::to_string(a.ir) + ','
        + fixed3(r.responseMs) + ',' + fixed3(r.standardMs) + ',' + fixed3(r.comparisonMs) + ',' + r.time
        + '\n';
}

std::string FormatSessionFile(const SessionInfo& info)
{
    // One digit per trial, taken from index 1 on, since slot 0 of the array is unused: trials in
    // series 1, 2, 2 begin the string with "122".
    std::string order;
    for (int t = 1; t <= kTrials; ++t)
        order += static_cast<char>('0' + info.order[static_cast<std::size_t>(t)]);
    char dpi[32];
    // %g keeps six significant digits, so 95.987654 is stored as "95.9877" and a reloaded session
    // holds the rounded value.
    std::snprintf(dpi, sizeof dpi, "%g", info.logicalDpi);
    return std::string(kSessionTitle) + "\n" + "version=" + info.version + "\n" + "started=" + info.started
        + "\n" + "series_order=" + order + "\n" + "screen_width_px=" + std::to_string(info.screenWidth)
        + "\n" + "screen_height_px=" + std::to_string(info.screenHeight) + "\n" + "logical_dpi=" + dpi
        + "\n" + "status=" + (info.complete ? "complete" : "running") + "\n";
}

// Keys may come in any order, but each of the seven must appear exactly once. Unknown keys are
// errors too, so a new key needs an entry in keys, a case in the switch and a larger array size.
SessionInfo ParseSessionFile(std::string_view text, const std::string& name)
{
    const std::vector<std::string_view> lines = split(text, '\n');
    if (lines.empty() || withoutCr(lines[0]) != kSessionTitle)
        fail(name, 1, "not a psi3 session file (it must begin with \"" + std::string(kSessionTitle) + "\")");
    SessionInfo info;
    bool seen[7] = {};
    // The position in this table is the case number in the switch below, so the two must be
    // reordered together.
    const char* const keys[7] = {"version", "started", "series_order", "screen_width_px",
                                 "screen_height_px", "logical_dpi", "status"};
    for (std::size_t n = 1; n < lines.size(); ++n) {
        // Empty lines are skipped, among them the last piece that split returns after the final
        // newline.
        const std::string_view line = withoutCr(lines[n]);
        if (line.empty())
            continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            fail(name, n + 1, "expected key=value");
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        const auto k = std::find_if(std::begin(keys), std::end(keys), [&](const char* s) { return key == s; });
        if (k == std::end(keys))
            fail(name, n + 1, "unknown key \"" + std::string(key.substr(0, 40)) + "\"");
        const auto idx = static_cast<std::size_t>(k - std::begin(keys));
        if (seen[idx])
            fail(name, n + 1, "\"" + std::string(key) + "\" is given twice");
        seen[idx] = true;
        auto bad = [&] { fail(name, n + 1, "invalid value for \"" + std::string(key) + "\""); };
        switch (idx) {
        case 0: info.version = value; break;
        case 1:
            if (!plainText(value))
                bad();
            info.started = value;
            break;
        case 2: {
            // The length is checked first because the loop reads one character for each trial.
            if (value.size() != std::size_t(kTrials))
                bad();
            for (int t = 1; t <= kTrials; ++t) {
                const char c = value[std::size_t(t - 1)];
                if (c != '1' && c != '2')
                    bad();
                info.order[std::size_t(t)] = c - '0';
            }
            // Counting series 1 is enough: the string has 80 characters, each 1 or 2, so 40 ones
            // leave 40 twos.
            if (std::count(info.order.begin() + 1, info.order.end(), 1) != kTrialsPerSeries)
                bad();
            break;
        }
        case 3:
        case 4: {
            const auto v = parseInt(value);
            if (!v || *v < 0)
                bad();
            (idx == 3 ? info.screenWidth : info.screenHeight) = *v;
            break;
        }
        case 5: {
            const auto v = parseNonNegative(value);
            if (!v)
                bad();
            info.logicalDpi = *v;
            break;
        }
        case 6:
            if (value != "running" && value != "complete")
                bad();
            info.complete = value == "complete";
            break;
        }
    }
    // A missing key has no line of its own, so the error points at the end of the file.
    for (std::size_t i = 0; i < std::size(keys); ++i)
        if (!seen[i])
            fail(name, lines.size(), std::string("\"") + keys[i] + "\" is missing");
    return info;
}

// Checks that the rows form one gapless run: trials count 1, 2, 3 and so on, and records count up
// within each series. Any complete line that breaks a rule throws; only a last line without its
// newline is tolerated. Pass a null order to skip the comparison with the session's series order.
TrialData ParseTrialData(std::string_view text, const std::string& name, const SeriesOrderArray* order)
{
    TrialData data;
    const std::size_t headerEnd = text.find('\n');
    if (headerEnd == std::string_view::npos || withoutCr(text.substr(0, headerEnd)) != kTrialDataHeader)
        fail(name, 1, std::string("not a psi3 trial data file (the first line must be \"") + kTrialDataHeader
                          + "\")");
    // Offset just past the last accepted line. TrialDataWriter::Continue cuts the file there when
    // the last line is torn.
    data.completeBytes = headerEnd + 1;
    // Last record number seen per series, indexed by the series number; slot 0 is unused. With
    // series 1, 2, 1 the expected records are 1, 1, 2.
    int records[3] = {0, 0, 0};
    std::size_t pos = headerEnd + 1;
    std::size_t lineNo = 1;
    while (pos < text.size()) {
        ++lineNo;
        const std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            // Cut off by a crash or power cut while it was written: the
            // answer never counted, as nothing waited for it.
            data.tornLastLine = true;
            break;
        }
        const std::string_view line = withoutCr(text.substr(pos, end - pos));
        const std::vector<std::string_view> f = split(line, ',');
        if (f.size() != std::size_t(kColumns))
            fail(name, lineNo, "expected " + std::to_string(kColumns) + " columns, found " + std::to_string(f.size()));
        TrialRow row;
        AnsweredTrial& a = row.answer;
        const int expectedTrial = static_cast<int>(data.rows.size()) + 1;
        const auto trial = parseInt(f[0]);
        if (!trial || *trial != expectedTrial)
            fail(name, lineNo, "trial should be " + std::to_string(expectedTrial));
        // Must come before the series check, which uses the trial number as an index into the
        // order array.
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
        // The range is checked before xPixels turns ix into a length.
        if (!ix || *ix < 0 || *ix >= kNX)
            fail(name, lineNo, "ix must be 0..30");
        a.ix = *ix;
        const auto x = parseInt(f[4]);
        if (!x || *x != xPixels(a.ix))
            fail(name, lineNo, "x_value must be " + std::to_string(xPixels(a.ix)) + " for ix "
                                   + std::to_string(a.ix));
        const auto ir = parseInt(f[5]);
        if (!ir || *ir < -1 || *ir > 1)
            fail(name, lineNo, "answer must be -1, 0 or 1");
        a.ir = *ir;
        const auto response = parseNonNegative(f[6]);
        const auto standard = parseNonNegative(f[7]);
        const auto comparison = parseNonNegative(f[8]);
        if (!response || !standard || !comparison)
            fail(name, lineNo, "response_ms, standard_ms and comparison_ms must be numbers >= 0");
        row.responseMs = *response;
        row.standardMs = *standard;
        row.comparisonMs = *comparison;
        if (!plainText(f[9]))
            fail(name, lineNo, "time is missing or not plain text");
        row.time = f[9];
        data.rows.push_back(std::move(row));
        pos = end + 1;
        // Moves on only after the row has passed all checks and been stored.
        data.completeBytes = pos;
    }
    return data;
}

// Splits the interleaved trials into one array per series. Record numbers start at 1 and the slots
// at 0, so record 40 lands in slot 39. Unfinished data throws before either array is touched.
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

// The order is that of the trials, as the parser admits only consecutive numbers.
std::vector<AnsweredTrial> Session::answers() const
{
    std::vector<AnsweredTrial> out;
    for (const TrialRow& r : data.rows)
        out.push_back(r.answer);
    return out;
}

std::string ReadSmallFile(const std::string& path, std::size_t maxBytes)
{
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the file type can
    // be checked only afterwards.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        failSystem(path, "cannot open", errno);
    struct stat st {};
    // Asks the open descriptor rather than the path, so the file checked is the file read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw DataFileError(path + ": not a regular file");
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            failSystem(path, "cannot read", err);
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        // Checked while reading, not from the reported size, so a file that grows meanwhile is
        // stopped too. Memory use exceeds the limit by one buffer at most.
        if (out.size() > maxBytes) {
            ::close(fd);
            throw DataFileError(path + ": too large for a psi3 file");
        }
    }
    ::close(fd);
    return out;
}

Session LoadSession(const std::string& sessionPath)
{
    Session s;
    s.sessionPath = sessionPath;
    s.dataPath = dataPathFor(sessionPath);
    s.info = ParseSessionFile(ReadSmallFile(sessionPath), sessionPath);
    // The text is a temporary that lives until the call returns; the parser copies the time
    // strings into the rows.
    s.data = ParseTrialData(ReadSmallFile(s.dataPath), s.dataPath, &s.info.order);
    return s;
}

// A folder that can't be opened gives an empty list rather than an error. A session that fails to
// load is still listed, with its message in error, so the caller can show it.
std::vector<SessionScan> FindUnfinishedSessions(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view n = e->d_name;
            // The suffix test also passes over a leftover ".session.tmp" from an interrupted
            // write.
            if (n.size() > 5 && n.substr(0, 5) == "psi3-" && endsWith(n, ".session"))
                names.emplace_back(n);
        }
        ::closedir(d);
    }
    // The names carry the start time: newest first.
    std::sort(names.rbegin(), names.rend());
    std::vector<SessionScan> out;
    for (const std::string& n : names) {
        SessionScan scan;
        scan.sessionPath = dir + "/" + n;
        try {
            Session s = LoadSession(scan.sessionPath);
            // Reached only when both files have parsed, so a damaged pair is listed whatever its
            // status says.
            if (s.info.complete)
                continue;
            scan.session = std::move(s);
        } catch (const DataFileError& e) {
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
    std::tm local {};
    ::localtime_r(&secs, &local);
    char date[32];
    char zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);  // +hhmm
    char out[64];
    // strftime gives the zone without a colon: "+0130" is cut into "+01" and "30" and joined as
    // "+01:30". Milliseconds are padded, 7 becoming ".007". The result has no blank or comma and
    // so passes plainText.
    std::snprintf(out, sizeof out, "%s.%03d%.3s:%.2s", date, static_cast<int>(ms), zone, zone + 3);
    return out;
}

// On return both files are on disk, the CSV with its header alone and the session marked as
// running, whatever info.complete said.
TrialDataWriter TrialDataWriter::Create(const std::string& dir, const SessionInfo& info)
{
    const std::time_t secs = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&secs, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "psi3-%Y%m%d-%H%M%S", &local);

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
        struct stat st {};
        // A name is taken if either file exists; otherwise the new session file would replace an
        // older one whose CSV is gone.
        if (::lstat(w.sessionPath_.c_str(), &st) == 0)
            continue;
        // O_EXCL claims the name in one step, so two programs starting together can't share a CSV.
        w.fd_ = ::open(w.dataPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
        if (w.fd_ < 0 && (errno != EEXIST || n > 1000))
            failSystem(w.dataPath_, "cannot create the trial data file", errno);
    }
    try {
        writeAll(w.fd_, std::string(kTrialDataHeader) + "\n", w.dataPath_);
        if (::fdatasync(w.fd_) != 0)
            failSystem(w.dataPath_, "cannot sync", errno);
        // The session file comes last: a session exists only with its CSV.
        writeAtomically(w.sessionPath_, FormatSessionFile(w.info_));
    } catch (...) {
        ::close(w.fd_);
        // Keeps the destructor of w from closing the descriptor again during unwinding.
        w.fd_ = -1;
        ::unlink(w.dataPath_.c_str());
        throw;
    }
    return w;
}

// Takes up a loaded session without reading the files again, so the Session must still match what
// is on disk.
TrialDataWriter TrialDataWriter::Continue(const Session& session)
{
    TrialDataWriter w;
    w.info_ = session.info;
    w.dataPath_ = session.dataPath;
    w.sessionPath_ = session.sessionPath;
    w.fd_ = ::open(w.dataPath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (w.fd_ < 0)
        failSystem(w.dataPath_, "cannot open the trial data file", errno);
    if (session.data.tornLastLine) {
        // Without the cut the next row would be glued to the torn one. If completeBytes is 500 and
        // the file has 512 bytes, the last 12 go and O_APPEND continues at byte 500.
        if (::ftruncate(w.fd_, static_cast<off_t>(session.data.completeBytes)) != 0
            || ::fdatasync(w.fd_) != 0)
            failSystem(w.dataPath_, "cannot remove the cut-off last line", errno);
    }
    return w;
}

// The source is left with -1, so exactly one writer owns and closes the descriptor.
TrialDataWriter::TrialDataWriter(TrialDataWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), dataPath_(std::move(o.dataPath_)),
      sessionPath_(std::move(o.sessionPath_)), info_(std::move(o.info_))
{
}

TrialDataWriter& TrialDataWriter::operator=(TrialDataWriter&& o) noexcept
{
    // On self-assignment the close below would shut the very file that is to be kept.
    if (this != &o) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        dataPath_ = std::move(o.dataPath_);
        sessionPath_ = std::move(o.sessionPath_);
        info_ = std::move(o.info_);
    }
    return *this;
}

// Closes without changing the status: a session dropped before MarkComplete stays "running" and
// can be found and continued.
TrialDataWriter::~TrialDataWriter()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// When this returns, the row has been synced to disk. Numbering isn't checked here: the caller
// must supply the next trial and record, or the file won't load again.
void TrialDataWriter::Append(const TrialRow& row)
{
    // True after MarkComplete or Discard, and for a writer that has been moved from.
    if (fd_ < 0)
        throw DataFileError(dataPath_ + ": the trial data file is closed");
    const std::string line = FormatTrialRow(row);
    // One write: a crash leaves a whole row or a torn last line, which the
    // reader ignores.
    writeAll(fd_, line, dataPath_);
    if (::fdatasync(fd_) != 0)
        failSystem(dataPath_, "cannot sync", errno);
}

void TrialDataWriter::MarkComplete()
{
    info_.complete = true;
    // The descriptor is closed only after this succeeds; if it throws, the CSV stays open and the
    // call can be repeated.
    writeAtomically(sessionPath_, FormatSessionFile(info_));
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// Deletes both files for good, answers included; the writer can't append afterwards.
void TrialDataWriter::Discard()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    DeleteSession(sessionPath_);
}

void DeleteSession(const std::string& sessionPath)
{
    const std::string dataPath = dataPathFor(sessionPath);
    // The session file first: without it the CSV is no longer offered.
    if (::unlink(sessionPath.c_str()) != 0 && errno != ENOENT)
        failSystem(sessionPath, "cannot delete", errno);
    // A file that is already gone counts as deleted, so a deletion broken off between the two
    // steps can be run again.
    if (::unlink(dataPath.c_str()) != 0 && errno != ENOENT)
        failSystem(dataPath, "cannot delete", errno);
    syncDir(dirOf(sessionPath));
}

} // namespace psi
