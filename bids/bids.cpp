#include "bids/bids.h"

#include "generated/version.h"
#include "formats/datafile.h"
#include "formats/finishedrun.h"
#include "formats/readfile.h"
#include "formats/sidecar.h"
#include "formats/text.h"
#include "io/fd.h"
#include "io/smallfile.h"
#include "io/sys.h"
#include "io/target.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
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
    StoredSessionInfo info;
    TrialData data;
    std::string folder;  // sub-<p>[/ses-<s>]/beh
    std::string stem;    // sub-<p>[_ses-<s>]_task-linelength
    int number = 0;      // run-<n>, once placed
    std::string tsv;
};

std::string baseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The _beh.tsv: the data file's columns and rows, tab-separated, "n/a" for
// an empty cell (an unknown x_arcmin).  No cell holds a tab or comma.
std::string behTsv(const TrialData& data)
{
    auto tsvLine = [](std::string_view csvLine) {
        std::string out;
        for (const std::string_view cell : SplitFields(csvLine)) {
            out += cell.empty() ? std::string_view("n/a") : cell;
            out += '\t';
        }
        out.back() = '\n';  // the last field's tab
        return out;
    };
    std::string tsv = tsvLine(kTrialDataHeader);
    for (const TrialRow& row : data.rows) {
        std::string line = FormatTrialRow(row, true);
        line.pop_back();  // its LF
        tsv += tsvLine(line);
    }
    return tsv;
}

// The _beh.json: the data file's own column description (the task, the
// display, every column), and the data file it came from.
std::string behJson(const Run& run)
{
    const Json sidecar = Json::parse(FormatJsonSidecar(run.info));
    Json j = Json::object();
    for (const auto& [key, value] : sidecar.items()) {
        j[key] = value;
        if (key == "Participant")
            j[key] = run.participant;  // also when --participant gave it
        if (key == "StartTime")
            j["SourceFile"] = baseName(run.file);
    }
    return j.dump(2) + "\n";
}

// Reads a finished run, or says why not.
Run loadRun(const std::string& path, const Options& options)
{
    FinishedRun finished = ReadFinishedSession(path);
    Run run;
    run.file = path;
    run.data = std::move(finished.rows);
    run.info = std::move(finished.session);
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
    run.stem = "sub-" + run.participant + (run.session.empty() ? "" : "_ses-" + run.session) + "_task-"
        + std::string(kTaskName);
    run.tsv = behTsv(run.data);
    return run;
}

// ---------------------------------------------------------------------------
// The dataset's own files.

std::string datasetDescription(const std::vector<std::string>& authors)
{
    Json j = Json::object();
    j["Name"] = "psi3 line-length discrimination";
    j["BIDSVersion"] = "1.9.0";
    j["DatasetType"] = "raw";
    if (!authors.empty())
        j["Authors"] = authors;
    j["GeneratedBy"] = Json::array({Json{{"Name", "psi3"},
                                         {"Version", PSI3_VERSION},
                                         {"Description", "psi3-analyze --bids: the trial data files of psi3"}}});
    return j.dump(2) + "\n";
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
    "the data file and start time of the run.\n";

const char* const kParticipantsJson =
    "{\n"
    "  \"participant_id\": {\n"
    "    \"Description\": \"The participant label given in psi3 (or to psi3-analyze --participant)\"\n"
    "  }\n"
    "}\n";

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
            const int fd = Sys().open(ds.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
            if (fd < 0)
                refuse(ds.root + ": " + std::strerror(errno));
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

// participants.tsv with the new participants added as rows at its end
// (columns added by hand stay; the new rows have "n/a" there); nullopt when
// it has them all.
struct Table {
    std::string text;
    bool replaces = false;  // an existing file
};

std::optional<Table> participantsTable(const Dataset& ds, const std::set<std::string>& participants)
{
    const std::string name = "participants.tsv";
    std::string text;
    std::set<std::string> known;
    std::size_t columns = 1;
    const bool exists = ds.exists && kindAt(ds.base.get(), name, ds.shown(name)) != Kind::Missing;
    if (exists) {
        text = readFileAt(ds.base.get(), name, ds.shown(name));
        std::size_t pos = 0;
        bool header = true;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(pos, end - pos);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::string first = line.substr(0, line.find('\t'));
            if (header) {
                if (first != "participant_id")
                    refuse(ds.shown(name) + ": its first column is not participant_id");
                columns = std::size_t(std::count(line.begin(), line.end(), '\t')) + 1;
                header = false;
            } else if (!first.empty()) {
                known.insert(first);
            }
            pos = end + 1;
        }
        if (header)
            refuse(ds.shown(name) + ": no header row");
    } else {
        text = "participant_id\n";
    }
    std::string added;
    for (const std::string& p : participants) {
        if (known.count("sub-" + p))
            continue;
        added += "sub-" + p;
        for (std::size_t c = 1; c < columns; ++c)
            added += "\tn/a";
        added += '\n';
    }
    if (added.empty())
        return std::nullopt;
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    return Table{text + added, exists};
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

// Removes the temporary folders that earlier exports left behind (when
// only their clean-up failed).  An export holds a lock on its own while it
// runs; whatever fails here is left for the next export.
void removeStaleStaging(const Dataset& ds)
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
        if (fd.valid() && Sys().flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            removeTree(ds.base.get(), name);
    }
}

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

void commit(const Dataset& ds, const std::vector<Planned>& files)
{
    removeStaleStaging(ds);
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
}

} // namespace

std::vector<Exported> Export(const std::vector<std::string>& files, const Options& options)
{
    if (const auto problem = LabelProblem(options.participant))
        refuse("--participant: " + *problem);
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
        return std::tie(a.info.started, a.file) < std::tie(b.info.started, b.file);
    });

    Dataset ds = openDataset(options.root);
    std::vector<Planned> planned;
    const std::string description = "dataset_description.json";
    bool hasDescription = false;
    if (ds.exists) {
        hasDescription = kindAt(ds.base.get(), description, ds.shown(description)) == Kind::File;
        if (!hasDescription) {
            for (const std::string& name : listFolder(ds.base.get(), ds.root))
                if (name[0] != '.')
                    refuse(ds.root + ": not a BIDS dataset (no dataset_description.json) and not empty");
        }
    }
    if (hasDescription) {
        Json j = Json::parse(readFileAt(ds.base.get(), description, ds.shown(description)), nullptr, false);
        if (j.is_discarded() || !j.is_object())
            refuse(ds.shown(description) + ": not a JSON object");
        if (!options.authors.empty() && (!j.contains("Authors") || j["Authors"] != Json(options.authors))) {
            j["Authors"] = options.authors;
            planned.push_back({description, j.dump(2) + "\n", true});
        }
    } else {
        planned.push_back({description, datasetDescription(options.authors), false});
    }
    const bool needReadme = !ds.exists || kindAt(ds.base.get(), "README", ds.shown("README")) == Kind::Missing;
    const bool needParticipantsJson =
        !ds.exists || kindAt(ds.base.get(), "participants.json", ds.shown("participants.json")) == Kind::Missing;

    // Where each run goes.
    std::vector<Exported> out;
    std::map<std::string, std::vector<Existing>> numbered;  // per beh folder
    std::map<std::string, bool> withSessions;  // per participant: runs in sessions or not
    std::set<std::string> participants;
    std::vector<Planned> runFiles;
    for (Run& run : runs) {
        const std::string sub = "sub-" + run.participant;
        const bool inSession = !run.session.empty();
        const auto seen = withSessions.find(run.participant);
        if (seen != withSessions.end() && seen->second != inSession)
            refuse(run.file + ": participant " + run.participant
                   + " has runs with and without a session label; BIDS needs one or the other");
        withSessions[run.participant] = inSession;
        if (const Fd subDir = openBelowRoot(ds, sub); subDir.valid()) {
            ds.folders.insert(sub);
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
        if (inSession && openBelowRoot(ds, parentOf(run.folder)).valid())
            ds.folders.insert(parentOf(run.folder));
        auto [it, fresh] = numbered.try_emplace(run.folder);
        if (fresh) {
            if (const Fd beh = openBelowRoot(ds, run.folder); beh.valid()) {
                ds.folders.insert(run.folder);
                it->second = runsInFolder(ds, beh.get(), run);
            }
        }
        std::vector<Existing>& existing = it->second;
        const auto same = std::find_if(existing.begin(), existing.end(),
                                       [&](const Existing& e) { return e.started == run.info.started; });
        if (same != existing.end()) {
            const std::string rel = run.folder + "/" + run.stem + "_run-" + std::to_string(same->number) + "_beh.tsv";
            // Exported before, or earlier in this call (a file given twice).
            const auto earlier = std::find_if(runFiles.begin(), runFiles.end(),
                                              [&](const Planned& p) { return p.rel == rel; });
            const std::string there = earlier != runFiles.end()
                ? earlier->content
                : readFileAt(openBelowRoot(ds, run.folder).get(), leafOf(rel), ds.shown(rel));
            if (there != run.tsv)
                refuse(run.file + ": the run that started " + run.info.started + " is in the dataset as "
                       + ds.shown(rel) + " with other trials");
            participants.insert(run.participant);  // its row, if lost, comes back
            out.push_back({run.file, rel, false});
            continue;
        }
        int last = 0;
        for (const Existing& e : existing)
            last = std::max(last, e.number);
        run.number = last + 1;
        existing.push_back({run.number, run.info.started});
        participants.insert(run.participant);
        const std::string rel = run.folder + "/" + run.stem + "_run-" + std::to_string(run.number) + "_beh";
        runFiles.push_back({rel + ".tsv", run.tsv, false});
        runFiles.push_back({rel + ".json", behJson(run), false});
        out.push_back({run.file, rel + ".tsv", true});
    }
    const auto table = participantsTable(ds, participants);
    if (runFiles.empty() && planned.empty() && !table) {
        removeStaleStaging(ds);
        return out;  // nothing new
    }
    std::vector<Planned> all = runFiles;
    if (table)
        all.push_back({"participants.tsv", table->text, table->replaces});
    if (needParticipantsJson)
        all.push_back({"participants.json", kParticipantsJson, false});
    if (needReadme)
        all.push_back({"README", kReadme, false});
    all.insert(all.end(), planned.begin(), planned.end());
    commit(ds, all);
    return out;
}

} // namespace psi::bids
