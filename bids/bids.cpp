#include "bids/bids.h"

#include "generated/version.h"
#include "analysis/analysis.h"
#include "formats/datafile.h"
#include "formats/finishedrun.h"
#include "formats/readfile.h"
#include "formats/sidecar.h"
#include "formats/text.h"
#include "io/fd.h"
#include "io/smallfile.h"
#include "io/safewrite.h"
#include "io/sys.h"
#include "io/target.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace psi::bids {

using io::Sys;
using Json = nlohmann::ordered_json;

ExportError::ExportError(int status, std::vector<std::string> messages)
    : std::runtime_error(messages.empty() ? std::string("export failed") : messages.front()),
      status_(status),
      messages_(std::move(messages))
{
}

std::vector<std::string> SplitAuthors(std::string_view text)
{
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t semi = text.find(';');
        std::string_view name = text.substr(0, semi);
        text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
            name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
        if (!name.empty())
            out.emplace_back(name);
    }
    return out;
}

namespace {

// Files of the dataset read back (tables, sidecars): far larger ones are
// not the export's.
constexpr std::size_t kMaxRead = std::size_t(16) << 20;

[[noreturn]] void refuse(const std::string& message)
{
    throw ExportError(2, {message});
}

// ---------------------------------------------------------------------------
// The file system, relative to open folders; no link is followed.

using Fd = io::UniqueFd;

enum class Kind { Missing, Folder, File };

// What `name` in the folder `dir` is; `shown` names it in messages.  A
// link, device or pipe is refused: the export neither follows nor replaces
// one.
Kind kindAt(int dir, const std::string& name, const std::string& shown)
{
    struct stat st {};
    if (Sys().fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return Kind::Missing;
        refuse(shown + ": " + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode))
        refuse(shown + ": a symbolic link; links inside the dataset are not followed");
    if (S_ISDIR(st.st_mode))
        return Kind::Folder;
    if (S_ISREG(st.st_mode))
        return Kind::File;
    refuse(shown + ": not a regular file or folder");
}

Fd openFolderAt(int dir, const std::string& name, const std::string& shown)
{
    const int fd = Sys().openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == ELOOP)
            refuse(shown + ": a symbolic link; links inside the dataset are not followed");
        refuse(shown + ": " + std::strerror(errno));
    }
    return Fd(fd);
}

std::string readFileAt(int dir, const std::string& name, const std::string& shown)
{
    const int raw = Sys().openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (raw < 0) {
        if (errno == ELOOP)
            refuse(shown + ": a symbolic link; links inside the dataset are not followed");
        refuse(shown + ": " + std::strerror(errno));
    }
    const Fd fd(raw);
    std::string reason;
    std::optional<std::string> bytes = ReadBoundedFrom(fd.get(), kMaxRead, &reason);
    if (!bytes)
        refuse(shown + ": " + reason);
    return std::move(*bytes);
}

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> listFolder(int dir, const std::string& shown)
{
    const int copy = Sys().openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    DIR* stream = copy >= 0 ? Sys().fdopendir(copy) : nullptr;
    if (!stream) {
        if (copy >= 0)
            Sys().close(copy);
        refuse(shown + ": " + std::strerror(errno));
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(stream)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------
// One run, read from its data file and session file.

struct Run {
    std::string file;  // as given
    std::string participant;
    std::string session;
    FinishedRun finished;
    StoredSessionInfo info;
    TrialData data;
    std::string folder;  // sub-<p>[/ses-<s>]/beh
    std::string stem;    // sub-<p>[_ses-<s>]_task-linelength
    int number = 0;      // run-<n>, once placed
    std::string scans;   // its session's (or participant's) scans.tsv
    std::string tsv;
};

std::string parentOf(const std::string& rel)
{
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
}

std::string leafOf(const std::string& rel)
{
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

std::string baseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The cells of one line of the program's own CSV (which quotes nothing),
// "n/a" for an empty one.
std::vector<std::string> cellsOfCsv(std::string_view csvLine)
{
    std::vector<std::string> cells;
    for (const std::string_view cell : SplitFields(csvLine))
        cells.emplace_back(cell.empty() ? std::string_view("n/a") : cell);
    return cells;
}

std::string tsvLine(const std::vector<std::string>& cells)
{
    std::string out;
    for (const std::string& cell : cells)
        out += cell + '\t';
    out.back() = '\n';  // the last cell's tab
    return out;
}

// The _beh.tsv: the data file's columns and rows, tab-separated, "n/a" for
// an empty cell (an unknown x_arcmin), and beside response_ms the same time
// in seconds, response_time, as BIDS has it.  No cell holds a tab or comma.
// Without `withSeconds`: as earlier versions exported it.
std::string behTsv(const TrialData& data, const Design& design, bool withSeconds = true)
{
    std::vector<std::string> header = cellsOfCsv(data.withStimuli ? kTrialDataHeaderWithStimuli : kTrialDataHeader);
    const auto ms = std::find(header.begin(), header.end(), "response_ms") + 1;
    const auto at = ms - header.begin();
    if (withSeconds)
        header.insert(ms, "response_time");
    std::string tsv = tsvLine(header);
    for (const TrialRow& row : data.rows) {
        std::string line = FormatTrialRow(row, true, design);
        line.pop_back();  // its LF
        std::vector<std::string> cells = cellsOfCsv(line);
        // The file holds milliseconds with three decimals, so six give the
        // seconds exactly.
        if (withSeconds)
            cells.insert(cells.begin() + at, FixedReal(static_cast<long double>(row.responseMs) / 1000, 6));
        tsv += tsvLine(cells);
    }
    return tsv;
}

// `value` moved `places` decimal places to the right of its point: the
// double nearest to the decimal the shortest text of `value` gives, so that
// 531.3 mm is written as 0.5313 m (value / 1000 would be 0.5313000000000001).
double metres(double value, int places)
{
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    std::string text(buf, end);
    const std::size_t e = text.find('e');
    text = text.substr(0, e) + "e" + std::to_string(std::stoi(text.substr(e + 1)) - places);
    double out = 0;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}
double metresOfMm(double mm) { return metres(mm, 3); }

// A length known when above 0, in metres; else null.
Json metresOr(double value, int places)
{
    return value > 0 ? Json(metres(value, places)) : Json(nullptr);
}

// BIDS's StimulusPresentation, in SI units, null for what is not recorded.
// The screen's size needs its height, which only the system reports: it is
// given when the width used is the reported one.
Json stimulusPresentation(const StoredSessionInfo& info)
{
    const DisplayGeometry& g = info.geometry;
    const bool reportedSize = g.widthMm > 0 && g.widthMm == g.reportedWidthMm && g.reportedHeightMm > 0;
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
    const Json sidecar = Json::parse(FormatJsonSidecar(run.info));
    const DisplayGeometry& g = run.info.geometry;
    Json j = Json::object();
    for (const auto& [key, value] : sidecar.items()) {
        if (key == "SoftwareName" || key == "SoftwareVersion" || key == "ProcedureSHA256")
            continue;
        if (key == "DisplayGeometry") {
            j["StimulusPresentation"] = stimulusPresentation(run.info);
            j["ScreenWidthForVisualAngle"] = metresOr(g.widthMm, 3);
            j["ReportedScreenSize"] = g.reportedWidthMm > 0 && g.reportedHeightMm > 0
                ? Json::array({metresOfMm(g.reportedWidthMm), metresOfMm(g.reportedHeightMm)})
                : Json(nullptr);
            continue;
        }
        j[key] = value;
        if (key == "Participant")
            j[key] = run.participant;  // also when --participant gave it
        if (key == "StartTime")
            j["SourceFile"] = baseName(run.file);
        if (key == "response_ms")
            j["response_time"] = {{"LongName", "Response time"},
                                  {"Description", "response_ms in seconds."},
                                  {"Units", "s"}};
    }
    return j.dump(2) + "\n";
}

// "sub-<p>[_ses-<s>]"
std::string subjectStem(const std::string& participant, const std::string& session)
{
    return "sub-" + participant + (session.empty() ? "" : "_ses-" + session);
}

// Reads a finished run, or says why not.
Run loadRun(const std::string& path, const Options& options)
{
    Run run;
    run.finished = ReadFinishedSession(path);
    run.file = path;
    run.data = run.finished.rows;
    run.info = run.finished.session;
    // The session file names the procedure; the run holds it whole.
    run.info.procedure = run.finished.procedure;
    run.participant = run.info.participant;
    if (run.participant.empty())
        run.participant = options.participant;
    else if (!options.participant.empty() && options.participant != run.participant)
        throw DataFileError(path + ": recorded for participant \"" + run.participant + "\", not \""
                            + options.participant + "\" as --participant says");
    if (run.participant.empty())
        throw DataFileError(path + ": no participant label; give one with --participant");
    run.session = run.info.session;  // the session reader has checked both labels
    run.folder = "sub-" + run.participant + (run.session.empty() ? "" : "/ses-" + run.session) + "/beh";
    run.stem = subjectStem(run.participant, run.session) + "_task-" + std::string(kTaskName);
    run.scans = parentOf(run.folder) + "/" + run.stem.substr(0, run.stem.find("_task-")) + "_scans.tsv";
    run.tsv = behTsv(run.data, run.finished.design());
    return run;
}

// ---------------------------------------------------------------------------
// The dataset's own files.

const char* const kBidsVersion = "1.9.0";
const std::string kDerivatives = "derivatives/psi3";

Json generatedBy(const char* description)
{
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
    header.pop_back();  // their LF
    row.pop_back();
    return tsvLine(cellsOfCsv(header)) + tsvLine(cellsOfCsv(row));
}

std::string estimatesJson()
{
    Json j = Json::object();
    j["Description"] = "The final estimates of the run over both series, as psi3 computes them at the end of the "
                       "experiment (posterior means over the grid of Mean x Sigma x Criterion), with the posterior "
                       "SD and the equal-tailed credible interval of each.";
    j["file"] = described("Run", "The run's _beh.tsv, relative to the root of the raw dataset.");
    struct Parameter {
        const char* column;
        const char* name;
        const char* meaning;
    };
    const Parameter parameters[] = {
        {"EstMean", "PSE", "the point of subjective equality: the comparison length that looks as long as the "
                           "standard (the model's Mean)"},
        {"EstSigma", "Sigma", "the SD of the observer's noise (the model's Sigma)"},
        {"EstJND", "JND", "the 75 % just noticeable difference, Sigma x 0.67449"},
        {"EstCrtrn", "Criterion", "the model's Criterion, the difference within which the observer answers "
                                  "\"St.1 = St.2\""},
    };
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
    for (const Parameter& p : parameters)
        j[std::string(p.column) + "_edge"] =
            described(std::string(p.name) + " at the grid's edge",
                      "1 when more than 1 % of the marginal posterior of " + std::string(p.column)
                          + " lies in the first or last cell of its grid: the true value may lie beyond the grid, "
                            "and the estimate and its interval are then more certain than the answers are; else 0.");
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
    j["Deviance_p"] = described(
        "Posterior-predictive p-value of the deviance",
        "Share of " + std::to_string(kFitDraws) + " parameter sets drawn from the combined posterior (fixed seed "
            + std::to_string(kFitSeed) + ") for which answers simulated at the run's comparisons, with its "
            "numbers of trials, have a deviance at the drawn parameters at least that of the run's answers. "
            "Below 0.05 the model does not describe the answers well (lapses, a changing observer).");
    return j.dump(2) + "\n";
}

// ---------------------------------------------------------------------------
// The plan: every file to write, checked before anything is written.

struct Planned {
    std::string rel;  // below ROOT
    std::string content;
    bool replace = false;  // an existing file of the dataset
};

struct Dataset {
    std::string root;      // as given, for messages
    bool exists = false;   // else it is created
    Fd base;               // ROOT, or its parent when ROOT is new
    std::string rootName;  // ROOT's name in its parent, when new
    std::set<std::string> folders;  // folders below ROOT that exist
    std::string shown(const std::string& rel) const { return root + "/" + rel; }
};

std::string trimmedRoot(std::string root)
{
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

// Waits until this export holds `dir` alone: an exclusive flock on the open
// folder, dropped when it is closed (at the end of the export, or when the
// program ends however it ends).
void lockFolder(const Fd& dir, const std::string& root)
{
    while (Sys().flock(dir.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            throw ExportError(1, {root + ": cannot lock: " + std::strerror(errno)});
    }
}

// Opens ROOT (or, when it does not exist, the folder it is made in) and
// holds it for this export alone until the export ends, so that exports
// into one dataset run one after the other: each reads the dataset only
// once the one before has renamed its last file into place.  Exports that
// create ROOT hold its parent; once ROOT is there, exports hold ROOT.
Dataset openDataset(const std::string& given)
{
    for (;;) {
        Dataset ds;
        ds.root = trimmedRoot(given);
        if (ds.root.empty())
            refuse("--bids needs a folder");
        // ROOT itself is no more followed than the links inside it.
        if (const auto problem = io::OutputTargetProblem(ds.root, io::OutputKind::Folder); problem && problem->link)
            refuse(ds.root + ": " + io::kLinkRefusal);
        struct stat st {};
        if (Sys().stat(ds.root.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                refuse(ds.root + ": not a folder");
            // Opened without following a link: one put there since the
            // check is refused as the check would have.
            const int fd = Sys().open(ds.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
            if (fd < 0)
                refuse(ds.root + ": " + (errno == ELOOP ? io::kLinkRefusal : std::strerror(errno)));
            ds.base = Fd(fd);
            ds.exists = true;
            lockFolder(ds.base, ds.root);
            return ds;
        }
        if (errno != ENOENT)
            refuse(ds.root + ": " + std::strerror(errno));
        const std::size_t slash = ds.root.rfind('/');
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : ds.root.substr(0, slash);
        ds.rootName = slash == std::string::npos ? ds.root : ds.root.substr(slash + 1);
        if (ds.rootName == "." || ds.rootName == "..")
            refuse(ds.root + ": not a folder");
        const int fd = Sys().open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd < 0)
            refuse(ds.root + ": cannot be created in \"" + parent + "\": " + std::strerror(errno));
        ds.base = Fd(fd);
        lockFolder(ds.base, ds.root);
        // Still missing: ours to create.  Else an export made it while this
        // one waited; look again, now at ROOT.
        if (Sys().fstatat(ds.base.get(), ds.rootName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return ds;
            refuse(ds.root + ": " + std::strerror(errno));
        }
    }
}

// Opens rel (a folder below ROOT, or "" for ROOT) without following links;
// an invalid Fd when it does not exist.
Fd openBelowRoot(const Dataset& ds, const std::string& rel)
{
    if (!ds.exists)
        return Fd();
    Fd dir = openFolderAt(ds.base.get(), ".", ds.root);
    std::string done;
    std::size_t start = 0;
    while (start < rel.size()) {
        const std::size_t slash = rel.find('/', start);
        const std::string part = rel.substr(start, slash == std::string::npos ? slash : slash - start);
        done += (done.empty() ? "" : "/") + part;
        switch (kindAt(dir.get(), part, ds.shown(done))) {
        case Kind::Missing: return Fd();
        case Kind::File: refuse(ds.shown(done) + ": not a folder");
        case Kind::Folder: break;
        }
        dir = openFolderAt(dir.get(), part, ds.shown(done));
        start = slash == std::string::npos ? rel.size() : slash + 1;
    }
    return dir;
}

// The run numbers in a beh folder and the start time of each run the
// export wrote there (from its _beh.json).
struct Existing {
    int number;
    std::string started;
};

// The number of the run that started at `started` among those numbered so
// far in its folder: its own when it is there, else one past the largest
// (and then it is there).
int placeRun(std::vector<Existing>& existing, const std::string& started)
{
    const auto same = std::find_if(existing.begin(), existing.end(),
                                   [&](const Existing& e) { return e.started == started; });
    if (same != existing.end())
        return same->number;
    int last = 0;
    for (const Existing& e : existing)
        last = std::max(last, e.number);
    existing.push_back({last + 1, started});
    return last + 1;
}

// Runs are numbered in the order they were recorded.
bool recordedBefore(const std::string& startedA, const std::string& fileA, const std::string& startedB,
                    const std::string& fileB)
{
    return std::tie(startedA, fileA) < std::tie(startedB, fileB);
}


std::vector<Existing> runsInFolder(const Dataset& ds, int beh, const Run& run)
{
    std::vector<Existing> out;
    const std::string prefix = run.stem + "_run-";
    const std::string suffix = "_beh.tsv";
    for (const std::string& name : listFolder(beh, ds.shown(run.folder))) {
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0
            || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (digits.size() > 6 || digits[0] == '0'
            || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        Existing e{std::stoi(digits), {}};
        const std::string json = prefix + digits + "_beh.json";
        const std::string shown = ds.shown(run.folder + "/" + json);
        if (kindAt(beh, json, shown) == Kind::File) {
            const Json j = Json::parse(readFileAt(beh, json, shown), nullptr, false);
            if (j.is_discarded() || !j.is_object())
                refuse(shown + ": not a JSON object");
            if (j.contains("StartTime") && j["StartTime"].is_string())
                e.started = j["StartTime"].get<std::string>();
        }
        out.push_back(e);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Tables: tab-separated, a header of distinct names, rows of as many cells.

struct TsvTable {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    std::vector<int> lines;  // each row's line in its file
    bool changed = false;

    std::size_t column(const std::string& name) const
    {
        return std::size_t(std::find(header.begin(), header.end(), name) - header.begin());
    }
    // The row whose first cell is `key`, or rows.size().
    std::size_t row(const std::string& key) const
    {
        std::size_t r = 0;
        while (r < rows.size() && rows[r][0] != key)
            ++r;
        return r;
    }
    std::size_t addColumn(const std::string& name)
    {
        const std::size_t c = column(name);
        if (c == header.size()) {
            header.push_back(name);
            for (auto& cells : rows)
                cells.push_back("n/a");
            changed = true;
        }
        return c;
    }
    std::size_t addRow(const std::string& key)
    {
        const std::size_t r = row(key);
        if (r == rows.size()) {
            rows.emplace_back(header.size(), "n/a");
            rows.back()[0] = key;
            changed = true;
        }
        return r;
    }
    void set(std::size_t r, std::size_t c, const std::string& value)
    {
        if (rows[r][c] != value) {
            rows[r][c] = value;
            changed = true;
        }
    }
    std::string text() const
    {
        std::string out = tsvLine(header);
        for (const auto& cells : rows)
            out += tsvLine(cells);
        return out;
    }
};

// `shown` names the file in messages ("FILE:LINE: what is wrong").  A CR
// before a line's end is dropped and empty lines are skipped.
TsvTable parseTsv(const std::string& text, const std::string& shown)
{
    TsvTable t;
    int lineNo = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        const std::string at = shown + ":" + std::to_string(lineNo) + ": ";
        std::vector<std::string> cells;
        for (const std::string_view cell : SplitFields(line, '\t'))
            cells.emplace_back(cell);
        if (t.header.empty()) {
            for (std::size_t c = 0; c < cells.size(); ++c) {
                if (cells[c].empty())
                    refuse(at + "column " + std::to_string(c + 1) + " has no name");
                if (std::find(cells.begin(), cells.begin() + std::ptrdiff_t(c), cells[c]) != cells.begin() + std::ptrdiff_t(c))
                    refuse(at + "the column \"" + cells[c] + "\" twice");
            }
            t.header = std::move(cells);
        } else {
            if (cells.size() != t.header.size())
                refuse(at + std::to_string(cells.size()) + " cells, but the header has "
                       + std::to_string(t.header.size()));
            t.rows.push_back(std::move(cells));
            t.lines.push_back(lineNo);
        }
    }
    if (t.header.empty())
        refuse(shown + ": no header row");
    return t;
}

// Whether `rel` (below ROOT) is missing.
bool missingAt(const Dataset& ds, const std::string& rel)
{
    const Fd dir = openBelowRoot(ds, parentOf(rel));
    return !dir.valid() || kindAt(dir.get(), leafOf(rel), ds.shown(rel)) == Kind::Missing;
}

// The folders of the files to write that exist already; the others are
// renamed into place as a whole (see commit).
void noteFolders(Dataset& ds, const std::vector<Planned>& files)
{
    for (const Planned& f : files) {
        for (std::size_t slash = f.rel.find('/'); slash != std::string::npos; slash = f.rel.find('/', slash + 1)) {
            const std::string folder = f.rel.substr(0, slash);
            if (!ds.folders.count(folder)) {
                if (!openBelowRoot(ds, folder).valid())
                    break;
                ds.folders.insert(folder);
            }
        }
    }
}

// A dataset_description.json at `rel`: `fresh` when missing, else the one
// there; either with the authors and license given (when given).
void planDescription(const Dataset& ds, const std::string& rel, Json fresh, const std::vector<std::string>& authors,
                     const std::string& license, std::vector<Planned>& planned)
{
    const bool exists = !missingAt(ds, rel);
    Json j = std::move(fresh);
    if (exists) {
        j = Json::parse(readFileAt(openBelowRoot(ds, parentOf(rel)).get(), leafOf(rel), ds.shown(rel)), nullptr, false);
        if (j.is_discarded() || !j.is_object())
            refuse(ds.shown(rel) + ": not a JSON object");
    }
    const Json before = j;
    if (!authors.empty())
        j["Authors"] = authors;
    if (!license.empty())
        j["License"] = license;
    if (!exists || j != before)
        planned.push_back({rel, j.dump(2) + "\n", exists});
}

// The table of --participants, checked, and what its FILE.json says of
// its columns.
struct GivenParticipants {
    TsvTable table;
    Json descriptions = Json::object();
    std::string name;  // the file's name, for participants.json
};

constexpr const char* kSimulated = "simulated";

GivenParticipants readGivenParticipants(const std::string& path)
{
    GivenParticipants g;
    g.name = baseName(path);
    try {
        g.table = parseTsv(ReadSmallFile(path), path);
    } catch (const DataFileError& e) {
        refuse(std::string(e.what()) + " (--participants)");
    }
    const TsvTable& t = g.table;
    const std::size_t id = t.column("participant_id");
    if (id == t.header.size())
        refuse(path + ": no participant_id column");
    if (t.column(kSimulated) != t.header.size())
        refuse(path + ": has a column \"simulated\", which the export fills in itself (runs of psi3-simulate)");
    std::map<std::string, int> seen;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        const std::string& p = t.rows[r][id];
        const std::string at = path + ":" + std::to_string(t.lines[r]) + ": ";
        if (p.compare(0, 4, "sub-") != 0 || p.size() == 4 || LabelProblem(p.substr(4)))
            refuse(at + "participant_id \"" + p + "\" is not sub-<label> (ASCII letters and digits)");
        if (const auto [it, fresh] = seen.emplace(p, t.lines[r]); !fresh)
            refuse(at + p + " again (also line " + std::to_string(it->second) + ")");
    }
    std::string json = path.size() > 4 && path.compare(path.size() - 4, 4, ".tsv") == 0
        ? path.substr(0, path.size() - 4) + ".json"
        : path + ".json";
    struct stat st {};
    if (::stat(json.c_str(), &st) == 0) {
        try {
            g.descriptions = Json::parse(ReadSmallFile(json), nullptr, false);
        } catch (const DataFileError& e) {
            refuse(e.what());
        }
        if (g.descriptions.is_discarded() || !g.descriptions.is_object())
            refuse(json + ": not a JSON object");
    }
    return g;
}

// participants.tsv: a row for each participant exported (at its end when
// new), with `simulated` filled in, and the columns of --participants
// (their values replace what the dataset had; participants the file does
// not name get "n/a").  Columns added by hand stay.  nullopt when nothing
// changes.
struct Table {
    std::string text;
    bool replaces = false;  // an existing file
};

std::optional<Table> participantsTable(const Dataset& ds, const std::map<std::string, bool>& simulated,
                                       const GivenParticipants* given)
{
    const std::string name = "participants.tsv";
    const bool exists = ds.exists && kindAt(ds.base.get(), name, ds.shown(name)) != Kind::Missing;
    TsvTable t;
    if (exists) {
        t = parseTsv(readFileAt(ds.base.get(), name, ds.shown(name)), ds.shown(name));
        if (t.header[0] != "participant_id")
            refuse(ds.shown(name) + ": its first column is not participant_id");
    } else {
        t.header = {"participant_id"};
    }
    const std::size_t sim = t.addColumn(kSimulated);
    for (const auto& [p, isSimulated] : simulated) {
        const std::size_t r = t.addRow("sub-" + p);
        const std::string value = isSimulated ? "true" : "false";
        if (t.rows[r][sim] != "n/a" && t.rows[r][sim] != value)
            refuse(ds.shown(name) + ": sub-" + p + " has simulated " + t.rows[r][sim] + ", but the runs exported now are "
                   + (isSimulated ? "psi3-simulate's" : "not psi3-simulate's"));
        t.set(r, sim, value);
    }
    if (given) {
        const TsvTable& g = given->table;
        const std::size_t id = g.column("participant_id");
        for (const std::string& column : g.header)
            if (column != "participant_id")
                t.addColumn(column);
        for (const auto& cells : g.rows) {
            const std::size_t r = t.row(cells[id]);
            if (r == t.rows.size())
                continue;  // not in the dataset: not added by this file alone
            for (std::size_t c = 0; c < g.header.size(); ++c)
                if (c != id)
                    t.set(r, t.column(g.header[c]), cells[c].empty() ? "n/a" : cells[c]);
        }
    }
    if (!t.changed)
        return std::nullopt;
    return Table{t.text(), exists};
}

// participants.json: every column of participants.tsv that it does not
// describe yet (those of --participants as their FILE.json does, or as
// taken from the file).  nullopt when nothing changes.
std::optional<Table> participantsJson(const Dataset& ds, const GivenParticipants* given)
{
    const std::string name = "participants.json";
    const bool exists = ds.exists && kindAt(ds.base.get(), name, ds.shown(name)) != Kind::Missing;
    Json j = Json::object();
    if (exists) {
        j = Json::parse(readFileAt(ds.base.get(), name, ds.shown(name)), nullptr, false);
        if (j.is_discarded() || !j.is_object())
            refuse(ds.shown(name) + ": not a JSON object");
    }
    const Json before = j;
    if (!j.contains("participant_id"))
        j["participant_id"] = {{"Description", "The participant label given in psi3 (or to psi3-analyze --participant)"}};
    if (!j.contains(kSimulated))
        j[kSimulated] = {{"LongName", "Simulated observer"},
                         {"Description", "Whether the participant's runs were made by psi3-simulate against a "
                                         "simulated observer (true) or by a person in psi3 (false)."},
                         {"Levels", {{"true", "runs of psi3-simulate (simulated observer)"},
                                     {"false", "runs of a person in psi3"}}}};
    if (given) {
        for (const std::string& column : given->table.header) {
            if (j.contains(column))
                continue;
            if (given->descriptions.contains(column) && given->descriptions[column].is_object())
                j[column] = given->descriptions[column];
            else
                j[column] = {{"Description", "Column \"" + column + "\" of " + given->name
                                                 + " (psi3-analyze --participants); not described there."}};
        }
    }
    if (exists && j == before)
        return std::nullopt;
    return Table{j.dump(2) + "\n", exists};
}

// The start of a run as BIDS's acq_time: the recorded local time without
// its UTC offset ("2026-12-01T09:00:00.000"; the offset stays in the
// _beh.json's StartTime), "n/a" when it is not such a time.
std::string acqTime(const std::string& started)
{
    const std::size_t t = started.find('T');
    const std::size_t zone = started.find_first_of("+-Z", t == std::string::npos ? started.size() : t);
    const std::string local = started.substr(0, zone);
    const bool plain = (local.size() == 19 || local.size() == 23) && t == 10
        && std::all_of(local.begin(), local.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '.' || c == 'T'; });
    return plain ? local : "n/a";
}

// The scans.tsv at `rel` with a row (filename, acq_time) for each of `rows`
// it does not list yet.  nullopt when it lists them all.
std::optional<Table> scansTable(const Dataset& ds, const std::string& rel,
                                const std::vector<std::pair<std::string, std::string>>& rows)
{
    const Fd dir = openBelowRoot(ds, parentOf(rel));
    const bool exists = dir.valid() && kindAt(dir.get(), leafOf(rel), ds.shown(rel)) != Kind::Missing;
    TsvTable t;
    if (exists) {
        t = parseTsv(readFileAt(dir.get(), leafOf(rel), ds.shown(rel)), ds.shown(rel));
        if (t.header[0] != "filename")
            refuse(ds.shown(rel) + ": its first column is not filename");
    } else {
        t.header = {"filename"};
    }
    const std::size_t acq = t.addColumn("acq_time");
    for (const auto& [file, time] : rows) {
        const std::size_t r = t.row(file);
        if (r == t.rows.size())
            t.set(t.addRow(file), acq, time);
    }
    if (!t.changed)
        return std::nullopt;
    return Table{t.text(), exists};
}

// ---------------------------------------------------------------------------
// Writing: the new files go to a temporary folder, then each is renamed
// into place (a new folder as a whole).

std::string randomName(const std::string& prefix)
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::string name = prefix;
    for (int i = 0; i < 8; ++i)
        name += kChars[device() % (sizeof kChars - 1)];
    return name;
}

class WriteFailure {
public:
    std::string message;
};

[[noreturn]] void writeFailed(const std::string& what, int err)
{
    throw WriteFailure{what + ": " + std::strerror(err)};
}

void syncFolder(int dir, const std::string& shown)
{
    if (const int err = io::SyncFolder(dir))
        writeFailed(shown, err);
}

// Opens or creates each folder of `rel` below `dir`.
Fd makeFolders(int dir, const std::string& rel, const std::string& shown)
{
    Fd current(Sys().openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!current.valid())
        writeFailed(shown, errno);
    std::size_t start = 0;
    while (start < rel.size()) {
        const std::size_t slash = rel.find('/', start);
        const std::string part = rel.substr(start, slash == std::string::npos ? slash : slash - start);
        if (Sys().mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            writeFailed(shown, errno);
        const int next = Sys().openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (next < 0)
            writeFailed(shown, errno);
        current = Fd(next);
        start = slash == std::string::npos ? rel.size() : slash + 1;
    }
    return current;
}

void writeNewFile(int dir, const std::string& name, std::string_view content, const std::string& shown)
{
    const Fd fd(Sys().openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid())
        writeFailed(shown, errno);
    if (!io::WriteAll(fd.get(), content))
        writeFailed(shown, errno);
    if (Sys().fsync(fd.get()) != 0)
        writeFailed(shown, errno);
}

// Removes the temporary folder and what is left in it (never following a
// link).
void removeTree(int dir, const std::string& name)
{
    const int raw = Sys().openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (raw >= 0) {
        const Fd fd(raw);
        try {
            for (const std::string& entry : listFolder(fd.get(), name))
                if (Sys().unlinkat(fd.get(), entry.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
                    removeTree(fd.get(), entry);
        } catch (const ExportError&) {
        }
    }
    Sys().unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

constexpr std::string_view kStagingPrefix = ".psi3-bids-";

// Removes the temporary folders that earlier exports left behind (killed,
// or only their clean-up failed), and says so through `notice`.  An export
// holds a lock on its own while it runs, so a live export's folder is never
// taken; whatever fails here is left for the next export.
void removeStaleStaging(const Dataset& ds, const std::function<void(const std::string&)>& notice)
{
    std::vector<std::string> names;
    try {
        names = listFolder(ds.base.get(), ds.root);
    } catch (const ExportError&) {
        return;
    }
    for (const std::string& name : names) {
        if (name.size() != kStagingPrefix.size() + 8 || name.compare(0, kStagingPrefix.size(), kStagingPrefix) != 0)
            continue;
        const Fd fd(Sys().openat(ds.base.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
        if (fd.valid() && Sys().flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            removeTree(ds.base.get(), name);
            if (notice)
                notice(ds.root + (ds.exists ? "/" : ": ../") + name
                       + ": removed the temporary folder of an earlier export that was stopped before it finished");
        }
    }
}

// What went into the dataset, and how: RENAME_NOREPLACE for a new file or
// folder, RENAME_EXCHANGE for a file of the dataset whose old version is in
// the temporary folder, 0 for one replaced for good.
struct Moved {
    std::string unit;
    unsigned flags;
};

// After a failed write: what went into the dataset goes back to the
// temporary folder, so the dataset is as it was (a file replaced for good
// stays new).  Whatever fails here is left as it is.
void undo(const Dataset& ds, const Fd& stage, const std::vector<Moved>& done)
{
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        if (it->flags == 0)
            continue;
        try {
            const Fd from = makeFolders(stage.get(), parentOf(it->unit), "");
            const Fd to = makeFolders(ds.base.get(), parentOf(it->unit), "");
            const std::string leaf = leafOf(it->unit);
            if (Sys().renameat2(to.get(), leaf.c_str(), from.get(), leaf.c_str(), it->flags) == 0)
                io::SyncFolder(to.get());
        } catch (const WriteFailure&) {
        }
    }
}

void commit(const Dataset& ds, const std::vector<Planned>& files, const std::function<void(const std::string&)>& notice)
{
    removeStaleStaging(ds, notice);
    // Below the base folder: ROOT's files, or ROOT itself when it is new.
    const std::string prefix = ds.exists ? "" : ds.rootName + "/";
    const std::string shownBase = ds.exists ? ds.root : parentOf(ds.root).empty() ? "." : parentOf(ds.root);
    std::string staging;
    for (int attempt = 0; staging.empty(); ++attempt) {
        const std::string name = randomName(std::string(kStagingPrefix));
        if (Sys().mkdirat(ds.base.get(), name.c_str(), 0700) == 0)
            staging = name;
        else if (errno != EEXIST || attempt > 100)
            throw ExportError(1, {ds.root + ": cannot create a temporary folder: " + std::strerror(errno)});
    }
    // Removed by SIGINT, SIGTERM or SIGHUP before the renames begin; from
    // then on the stop waits until the export is in place and the folder gone.
    struct Registered {
        int slot;
        ~Registered() { UnregisterTemporaryFolder(slot); }
    } registered{RegisterTemporaryFolder(ds.base.get(), staging)};
    std::optional<StopSignalsHeld> held;
    std::vector<Moved> done;
    const Fd stage(Sys().openat(ds.base.get(), staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    try {
        if (!stage.valid())
            writeFailed(shownBase + "/" + staging, errno);
        // Ours while it is locked (see removeStaleStaging).  Without the lock
        // only another export running at the same time could disturb it.
        Sys().flock(stage.get(), LOCK_EX | LOCK_NB);
        // Each file, then what moves: the highest folder of its path that is
        // new, or the file itself.
        std::vector<std::pair<std::string, bool>> moves;
        for (const Planned& f : files) {
            const std::string rel = prefix + f.rel;
            const Fd dir = makeFolders(stage.get(), parentOf(rel), ds.shown(parentOf(f.rel)));
            writeNewFile(dir.get(), leafOf(rel), f.content, ds.shown(f.rel));
            syncFolder(dir.get(), ds.shown(parentOf(f.rel)));
            std::string unit = rel;
            for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
                const std::string folder = rel.substr(0, slash);
                if (!ds.exists || !ds.folders.count(folder)) {
                    unit = folder;
                    break;
                }
            }
            const std::pair<std::string, bool> move{unit, unit == rel && f.replace};
            if (std::find(moves.begin(), moves.end(), move) == moves.end())
                moves.push_back(move);
        }
        held.emplace();
        for (const auto& [unit, replace] : moves) {
            const Fd from = makeFolders(stage.get(), parentOf(unit), shownBase + "/" + staging);
            const Fd to = makeFolders(ds.base.get(), parentOf(unit), ds.shown(parentOf(unit)));
            const std::string leaf = leafOf(unit);
            // A file of the dataset is exchanged with its new version: the
            // old one waits in the temporary folder until the export is whole.
            Moved moved{unit, replace ? unsigned(RENAME_EXCHANGE) : unsigned(RENAME_NOREPLACE)};
            int rc = Sys().renameat2(from.get(), leaf.c_str(), to.get(), leaf.c_str(), moved.flags);
            if (rc != 0 && replace && errno == EINVAL) {
                moved.flags = 0;  // a file system that cannot exchange: replaced for good
                rc = Sys().renameat2(from.get(), leaf.c_str(), to.get(), leaf.c_str(), 0);
            }
            if (rc != 0)
                writeFailed(shownBase + "/" + unit, errno);
            done.push_back(moved);
            syncFolder(to.get(), shownBase + "/" + parentOf(unit));
        }
    } catch (const WriteFailure& failure) {
        undo(ds, stage, done);
        removeTree(ds.base.get(), staging);
        throw ExportError(1, {failure.message});
    }
    removeTree(ds.base.get(), staging);
    // `held` lets a signal that came meanwhile stop the program now.
}

} // namespace

std::vector<std::string> RunLabels(const std::vector<RunKey>& runs)
{
    std::vector<std::size_t> order(runs.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return recordedBefore(runs[a].started, runs[a].file, runs[b].started, runs[b].file);
    });
    std::map<std::string, std::vector<Existing>> numbered;  // per participant and session
    std::vector<std::string> labels(runs.size());
    for (const std::size_t r : order) {
        const std::string stem = subjectStem(runs[r].participant, runs[r].session);
        labels[r] = stem + "_run-" + std::to_string(placeRun(numbered[stem], runs[r].started));
    }
    return labels;
}

std::vector<Exported> Export(const std::vector<std::string>& files, const Options& options)
{
    if (const auto problem = LabelProblem(options.participant))
        refuse("--participant: " + *problem);
    std::optional<GivenParticipants> given;
    if (!options.participantsFile.empty())
        given = readGivenParticipants(options.participantsFile);
    std::vector<std::string> problems;
    std::vector<Run> runs;
    for (const std::string& file : files) {
        try {
            runs.push_back(loadRun(file, options));
        } catch (const DataFileError& e) {
            problems.push_back(e.what());
        }
    }
    if (!problems.empty())
        throw ExportError(2, problems);
    // Runs of one participant and session are numbered in the order they
    // were recorded.
    std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
        return recordedBefore(a.info.started, a.file, b.info.started, b.file);
    });

    Dataset ds = openDataset(options.root);
    std::vector<Planned> planned;
    const std::string description = "dataset_description.json";
    if (ds.exists && kindAt(ds.base.get(), description, ds.shown(description)) != Kind::File) {
        for (const std::string& name : listFolder(ds.base.get(), ds.root))
            if (name[0] != '.')
                refuse(ds.root + ": not a BIDS dataset (no dataset_description.json) and not empty");
    }
    planDescription(ds, description, datasetDescription(), options.authors, options.license, planned);
    planDescription(ds, kDerivatives + "/" + description, derivativeDescription(), {}, options.license, planned);
    const bool needReadme = missingAt(ds, "README");

    // Where each run goes.
    std::vector<Exported> out;
    std::map<std::string, std::vector<Existing>> numbered;  // per beh folder
    std::map<std::string, bool> withSessions;  // per participant: runs in sessions or not
    std::map<std::string, bool> simulated;     // per participant: runs of psi3-simulate or not
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> scans;  // per scans.tsv
    std::vector<Planned> runFiles;
    for (Run& run : runs) {
        const std::string sub = "sub-" + run.participant;
        const bool inSession = !run.session.empty();
        const auto seen = withSessions.find(run.participant);
        if (seen != withSessions.end() && seen->second != inSession)
            refuse(run.file + ": participant " + run.participant
                   + " has runs with and without a session label; BIDS needs one or the other");
        withSessions[run.participant] = inSession;
        const bool isSimulated = run.info.simulated.has_value();
        if (const auto [it, fresh] = simulated.emplace(run.participant, isSimulated); !fresh && it->second != isSimulated)
            refuse(run.file + ": participant " + run.participant
                   + " has runs of psi3-simulate and of a person; give the simulated observer a label of its own");
        if (const Fd subDir = openBelowRoot(ds, sub); subDir.valid()) {
            for (const std::string& name : listFolder(subDir.get(), ds.shown(sub))) {
                const bool isSession = name.compare(0, 4, "ses-") == 0;
                if (isSession && !inSession)
                    refuse(run.file + ": the run has no session label, but " + ds.shown(sub)
                           + " has sessions; BIDS needs one or the other");
                if (inSession && name == "beh")
                    refuse(run.file + ": the run has session label " + run.session + ", but " + ds.shown(sub)
                           + " has runs without a session; BIDS needs one or the other");
            }
        }
        auto [it, fresh] = numbered.try_emplace(run.folder);
        if (fresh) {
            if (const Fd beh = openBelowRoot(ds, run.folder); beh.valid())
                it->second = runsInFolder(ds, beh.get(), run);
        }
        std::vector<Existing>& existing = it->second;
        const std::size_t before = existing.size();
        run.number = placeRun(existing, run.info.started);
        const bool added = existing.size() > before;
        const std::string name = run.stem + "_run-" + std::to_string(run.number) + "_beh";
        const std::string rel = run.folder + "/" + name;
        const std::string derived = kDerivatives + "/" + run.folder + "/" + run.stem + "_run-"
            + std::to_string(run.number) + "_";
        // Planned earlier in this call: the same file given twice.
        const auto inPlan = [&](const std::string& r) {
            return std::any_of(runFiles.begin(), runFiles.end(), [&](const Planned& p) { return p.rel == r; });
        };
        if (added) {
            runFiles.push_back({rel + ".tsv", run.tsv, false});
            runFiles.push_back({rel + ".json", behJson(run), false});
        } else {
            // Exported before (by this version, or by one without
            // response_time), or earlier in this call (a file given twice).
            const auto earlier = std::find_if(runFiles.begin(), runFiles.end(),
                                              [&](const Planned& p) { return p.rel == rel + ".tsv"; });
            const std::string there = earlier != runFiles.end()
                ? earlier->content
                : readFileAt(openBelowRoot(ds, run.folder).get(), name + ".tsv", ds.shown(rel + ".tsv"));
            if (there != run.tsv && there != behTsv(run.data, run.finished.design(), false))
                refuse(run.file + ": the run that started " + run.info.started + " is in the dataset as "
                       + ds.shown(rel + ".tsv") + " with other trials");
        }
        out.push_back({run.file, rel + ".tsv", added});
        scans[run.scans].emplace_back("beh/" + name + ".tsv", acqTime(run.info.started));
        if ((added || missingAt(ds, derived + "estimates.tsv")) && !inPlan(derived + "estimates.tsv")) {
            RunAnalysis a;
            try {
                a = AnalyzeRun(run.finished, double(kDefaultLevel), bool(options.report));
            } catch (const std::exception& e) {
                refuse(run.file + ": " + e.what());
            }
            runFiles.push_back({derived + "estimates.tsv", estimatesTsv(rel + ".tsv", a), false});
            runFiles.push_back({derived + "estimates.json", estimatesJson(), false});
            if (options.report) {
                // The report names the data file, not the folder it was given from.
                FinishedRun named = run.finished;
                named.path = baseName(run.file);
                std::string pdf;
                try {
                    pdf = options.report(named, a, subjectStem(run.participant, run.session) + "_run-"
                                                       + std::to_string(run.number));
                } catch (const std::exception& e) {
                    refuse(run.file + ": the report: " + e.what());
                }
                if (!pdf.empty())
                    runFiles.push_back({derived + "report.pdf", std::move(pdf), false});
            }
        }
    }
    // Renamed in this order: the participants' rows land before the runs'
    // files, so a dataset stopped part-way has no run without its row.
    std::vector<Planned> all;
    if (const auto table = participantsTable(ds, simulated, given ? &*given : nullptr))
        all.push_back({"participants.tsv", table->text, table->replaces});
    if (const auto json = participantsJson(ds, given ? &*given : nullptr))
        all.push_back({"participants.json", json->text, json->replaces});
    all.insert(all.end(), runFiles.begin(), runFiles.end());
    for (const auto& [rel, rows] : scans)
        if (const auto table = scansTable(ds, rel, rows))
            all.push_back({rel, table->text, table->replaces});
    if (needReadme)
        all.push_back({"README", kReadme, false});
    all.insert(all.end(), planned.begin(), planned.end());
    if (all.empty()) {
        removeStaleStaging(ds, options.notice);
        return out;  // nothing new
    }
    noteFolders(ds, all);
    commit(ds, all, options.notice);
    return out;
}

} // namespace psi::bids
