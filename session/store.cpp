#include "session/store.h"

#include "formats/sidecar.h"
#include "session/experimentrun.h"
#include "io/fd.h"
#include "io/folders.h"
#include "io/safewrite.h"
#include "io/smallfile.h"
#include "io/sys.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace psi {

using io::Sys;

namespace {

[[noreturn]] void failSystem(const std::string& path, const std::string& what, int err)
{
    throw DataFileError(path + ": " + what + ": " + std::strerror(err));
}

// The session file is replaced as a whole (see WriteFileSafely: a random
// temporary name created with O_EXCL, synced, renamed, the folder synced).
// The program created it: anything but a regular file in its place (a link
// planted there, also while the file is written) is refused rather than
// followed.
void replaceSessionFile(const std::string& path, std::string_view content)
{
    std::string reason;
    switch (WriteFileSafely(path, content, &reason, Links::Refuse)) {
    case WriteOutcome::Written: return;
    case WriteOutcome::Link: throw DataFileError(path + ": it is " + reason);
    case WriteOutcome::NotRegularFile: throw DataFileError(path + ": it is " + reason + ", not a regular file");
    case WriteOutcome::Failed: throw DataFileError(path + ": cannot write: " + reason);
    }
}

} // namespace

// The trials after which the procedure's stopping rule ended a session
// whose session file does not say (it could not be marked complete), from
// its answers replayed; 0 when the rule did not end it.
int TrialsRunOf(const StoredSession& s)
{
    if (s.info.trialsRun > 0)
        return s.info.trialsRun;
    const SimulationPlan plan = PlanOf(s.info.procedure);
    if (!plan.stop)
        return 0;
    TPsi psi1(plan.design), psi2(plan.design);
    ExperimentRun run(psi1, psi2, s.info.order, plan.stop);
    run.Start();
    try {
        Replay(run, s.answers());
    } catch (const ReplayMismatch&) {
        return 0;  // not this program's choices: nothing to tell
    }
    return run.Ended() == EndReason::IntervalReached ? run.Answered() : 0;
}

std::vector<AnsweredTrial> StoredSession::answers() const
{
    std::vector<AnsweredTrial> out;
    for (const TrialRow& r : data.rows)
        out.push_back(r.answer);
    return out;
}

std::optional<std::string> DataFolderProblem(const std::string& dir)
{
    if (dir.empty())
        return "no folder is given";
    const int made = io::MakeFolderPath(dir);
    struct stat st {};
    if (Sys().stat(dir.c_str(), &st) != 0)
        return std::string(std::strerror(made ? made : errno));
    if (!S_ISDIR(st.st_mode))
        return "it is not a folder";
    // An unnamed file that vanishes on close: the real test of "can create a
    // file here" (permissions, a read-only or full file system), which
    // access() cannot give for root.
    if (io::UniqueFd(Sys().open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)).valid())
        return std::nullopt;
    if (errno != EOPNOTSUPP && errno != EISDIR)
        return std::strerror(errno);
    // A file system without unnamed files.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return std::strerror(errno);
    return std::nullopt;
}

namespace {

std::shared_ptr<const DataFileLock> lockSession(const std::string& dataPath)
{
    std::optional<DataFileLock> lock;
    try {
        lock = DataFileLock::TryLock(dataPath);
    } catch (const LockError& e) {
        throw DataFileError(e.what());
    }
    if (!lock)
        throw StoredSessionInUse(dataPath + ": the session is in use by another running psi3");
    return std::make_shared<const DataFileLock>(std::move(*lock));
}

// The procedure a session runs, as its column description holds it, checked
// against the hash in its session file.  The default needs no file (files
// of earlier versions record none).
void loadProcedure(const std::string& sessionPath, StoredSessionInfo& info)
{
    const std::string defaultHash = ProcedureSha256(Procedure{});
    const std::string jsonPath = JsonPathOf(sessionPath);
    std::optional<JsonSidecar> sidecar;
    try {
        sidecar = ParseJsonSidecar(ReadSmallFile(jsonPath), jsonPath);
    } catch (const DataFileError& e) {
        if (info.procedureSha256 != defaultHash)
            throw DataFileError(std::string(e.what()) + " (it holds the procedure \"" + info.procedure.name
                                + "\" the session runs)");
    }
    if (info.procedureSha256 == defaultHash) {
        info.procedure = Procedure{};
        return;
    }
    if (!sidecar || !sidecar->procedure)
        throw DataFileError(jsonPath + ": the procedure \"" + info.procedure.name + "\" the session runs is missing");
    if (ProcedureSha256(*sidecar->procedure) != info.procedureSha256)
        throw DataFileError(jsonPath + ": the procedure it holds is not the one the session file names (its "
                            "SHA-256 differs)");
    info.procedure = *sidecar->procedure;
}

} // namespace

SessionStimuli StoredStimuli(const StoredSessionInfo& info, const std::string& sessionPath)
{
    const Procedure& p = info.procedure;
    if (p.positionJitterPx > 0 && !info.jitterSeed)
        throw DataFileError(sessionPath + ": \"jitter_seed\" is missing (its procedure \"" + p.name
                            + "\" shifts the lines)");
    if (p.seed && info.jitterSeed && *p.seed != *info.jitterSeed)
        throw DataFileError(sessionPath + ": \"jitter_seed\" is not the seed of its procedure \"" + p.name + "\"");
    try {
        return StimuliOf(p, info.geometry, info.jitterSeed.value_or(0));
    } catch (const StimulusError& e) {
        throw DataFileError(sessionPath + ": the procedure \"" + p.name + "\" cannot be drawn with the display it records: "
                            + e.what());
    }
}

namespace {

StoredSession loadLocked(const std::string& sessionPath, StoredSessionInfo info, std::shared_ptr<const DataFileLock> lock)
{
    loadProcedure(sessionPath, info);
    const Design design = DesignOf(info.procedure);
    if (info.order.size() != std::size_t(design.trials() + 1))
        throw DataFileError(sessionPath + ": its series order has " + std::to_string(info.order.size() - 1)
                            + " trials, its procedure \"" + info.procedure.name + "\" " + std::to_string(design.trials()));
    StoredSession s;
    s.sessionPath = sessionPath;
    s.dataPath = DataPathOf(sessionPath);
    s.info = std::move(info);
    s.lock = std::move(lock);
    const SessionStimuli stimuli = StoredStimuli(s.info, sessionPath);
    s.data = ParseTrialData(ReadSmallFile(s.dataPath), s.dataPath, &s.info.order, &design, &stimuli);
    return s;
}

} // namespace

StoredSession LoadStoredSession(const std::string& sessionPath)
{
    auto lock = lockSession(DataPathOf(sessionPath));
    return loadLocked(sessionPath, ParseSessionFile(ReadSmallFile(sessionPath), sessionPath), std::move(lock));
}

std::vector<FoundSession> FindUnfinishedSessions(const std::string& dir, int* inUse)
{
    if (inUse)
        *inUse = 0;
    std::vector<std::string> names;
    std::vector<std::string> all;
    io::ListFolder(dir, all);
    for (const std::string_view n : all) {
        if (n.size() > 5 && n.substr(0, 5) == "psi3-" && n.ends_with(".session"))
            names.emplace_back(n.substr(0, n.size() - std::string_view(".session").size()));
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
    std::vector<FoundSession> out;
    for (const std::string& n : names) {
        FoundSession scan;
        scan.sessionPath = dir + "/" + n;
        const std::string dataPath = DataPathOf(scan.sessionPath);
        try {
            // The lock first: what another program holds is not even read.
            try {
                scan.lock = lockSession(dataPath);
            } catch (const StoredSessionInUse&) {
                if (inUse)
                    ++*inUse;
                continue;
            } catch (const DataFileError&) {
                // No CSV to lock (it is reported below as the damage).
            }
            StoredSessionInfo info = ParseSessionFile(ReadSmallFile(scan.sessionPath), scan.sessionPath);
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

TrialDataWriter TrialDataWriter::Create(const std::string& dir, const StoredSessionInfo& info)
{
    const std::time_t secs = std::time(nullptr);
    for (const std::string* label : {&info.participant, &info.session})
        if (const auto problem = LabelProblem(*label))
            throw DataFileError("invalid label \"" + *label + "\": " + *problem);

    TrialDataWriter w;
    w.info_ = info;
    w.info_.complete = false;
    w.design_ = DesignOf(info.procedure);
    try {
        w.stimuli_ = StimuliOf(info.procedure, info.geometry, info.jitterSeed.value_or(0));
    } catch (const StimulusError& e) {
        throw DataFileError(e.what());
    }
    // Two experiments started in the same second get -2, -3, ...
    for (int n = 1; !w.fd_.valid(); ++n) {
        const std::string base = dir + "/" + SessionFileStem(info, secs, n);
        w.dataPath_ = base + ".csv";
        w.sessionPath_ = base + ".session";
        w.jsonPath_ = base + ".json";
        struct stat st {};
        if (Sys().lstat(w.sessionPath_.c_str(), &st) == 0)
            continue;
        w.fd_.reset(Sys().open(w.dataPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644));
        if (!w.fd_.valid() && (errno != EEXIST || n > 1000))
            failSystem(w.dataPath_, "cannot create the trial data file", errno);
    }
    bool sessionFileWritten = false;
    try {
        // Locked before the session file exists, so no other program ever
        // sees the session unlocked.
        if (Sys().flock(w.fd_.get(), LOCK_EX | LOCK_NB) != 0)
            failSystem(w.dataPath_, "cannot lock", errno);
        const std::string header
            = std::string(w.stimuli_.withStimuli ? kTrialDataHeaderWithStimuli : kTrialDataHeader) + "\n";
        if (!io::WriteAll(w.fd_.get(), header))
            failSystem(w.dataPath_, "cannot write", errno);
        if (Sys().fdatasync(w.fd_.get()) != 0)
            failSystem(w.dataPath_, "cannot sync", errno);
        w.size_ = static_cast<off_t>(header.size());
        replaceSessionFile(w.jsonPath_, FormatJsonSidecar(w.info_));
        // The session file comes last: a session exists only with its CSV.
        // Should it be in place but not known to be on disk, it goes too.
        sessionFileWritten = true;
        replaceSessionFile(w.sessionPath_, FormatSessionFile(w.info_));
    } catch (...) {
        w.fd_.reset();
        if (sessionFileWritten)
            Sys().unlink(w.sessionPath_.c_str());
        Sys().unlink(w.jsonPath_.c_str());
        Sys().unlink(w.dataPath_.c_str());
        throw;
    }
    return w;
}

TrialDataWriter TrialDataWriter::Continue(const StoredSession& session)
{
    TrialDataWriter w;
    w.info_ = session.info;
    w.dataPath_ = session.dataPath;
    w.sessionPath_ = session.sessionPath;
    w.jsonPath_ = JsonPathOf(session.sessionPath);
    w.withAngles_ = session.data.withAngles;
    w.stimuli_ = StoredStimuli(session.info, session.sessionPath);
    w.design_ = DesignOf(session.info.procedure);
    if (!session.lock)
        throw DataFileError(w.dataPath_ + ": the session is not locked");
    // A second descriptor of the locked open file: it shares the lock, which
    // thus lasts as long as the writer, whatever becomes of `session`.
    w.fd_.reset(Sys().dupfd(session.lock->fd()));
    if (!w.fd_.valid() || Sys().setAppend(w.fd_.get()) != 0)
        failSystem(w.dataPath_, "cannot open the trial data file", errno);
    w.size_ = static_cast<off_t>(session.data.completeBytes);
    if (session.data.tornLastLine) {
        if (Sys().ftruncate(w.fd_.get(), w.size_) != 0 || Sys().fdatasync(w.fd_.get()) != 0)
            failSystem(w.dataPath_, "cannot remove the cut-off last line", errno);
    }
    return w;
}

void TrialDataWriter::Append(TrialRow row)
{
    if (!fd_.valid())
        throw DataFileError(dataPath_ + ": the trial data file is closed");
    row.xArcmin = stimuli_.comparisonArcmin(row.answer.ix);
    if (stimuli_.withStimuli)
        row.stimuli = stimuli_.columns(row.answer.trial, row.answer.ix);
    waiting_.push_back(std::move(row));
    if (!writeWaiting())
        throw DataFileError(lastError_);
}

bool TrialDataWriter::Flush()
{
    return fd_.valid() && writeWaiting();
}

std::vector<int> TrialDataWriter::Waiting() const
{
    std::vector<int> trials;
    for (const TrialRow& r : waiting_)
        trials.push_back(r.answer.trial);
    return trials;
}

// Writes the waiting rows in order, each with one write: a crash leaves a
// whole row or a torn last line, which the reader ignores.  A failure that
// the program sees (a full disk writes part of the row) is undone at once,
// and the row waits for the next try.
bool TrialDataWriter::writeWaiting()
{
    std::size_t written = 0;
    for (; written < waiting_.size() && !stuck_; ++written) {
        const std::string line = FormatTrialRow(waiting_[written], withAngles_, design_);
        try {
            if (!io::WriteAll(fd_.get(), line))
                failSystem(dataPath_, "cannot write", errno);
            if (Sys().fdatasync(fd_.get()) != 0)
                failSystem(dataPath_, "cannot sync", errno);
        } catch (const DataFileError& e) {
            lastError_ = e.what();
            if (Sys().ftruncate(fd_.get(), size_) != 0 || Sys().fdatasync(fd_.get()) != 0) {
                // A later row after the cut-off one would be lost in it.
                stuck_ = true;
                lastError_ += std::string("; the part of the row written could not be removed: ")
                    + std::strerror(errno);
            }
            break;
        }
        size_ += static_cast<off_t>(line.size());
    }
    waiting_.erase(waiting_.begin(), waiting_.begin() + std::ptrdiff_t(written));
    return waiting_.empty();
}

void TrialDataWriter::MarkComplete(const std::string& resultsFile, int trialsRun)
{
    if (fd_.valid())
        writeWaiting();
    StoredSessionInfo info = info_;
    info.complete = true;
    info.resultsFile = resultsFile;
    info.trialsRun = trialsRun;
    info.rowsMissing = Waiting();
    if (!info.rowsMissing.empty())
        info.rowsMissingReason = lastError_;
    replaceSessionFile(sessionPath_, FormatSessionFile(info));
    info_ = std::move(info);
    fd_.reset();
}

void TrialDataWriter::Discard()
{
    fd_.reset();
    DeleteStoredSession(sessionPath_);
}

void MarkStoredSessionComplete(const StoredSession& session, const std::string& resultsFile,
                               const std::string& why)
{
    StoredSessionInfo info = session.info;
    info.complete = true;
    info.resultsFile = resultsFile;
    info.rowsMissing.clear();
    info.trialsRun = TrialsRunOf(session);
    const int trials = info.trialsRun > 0 ? info.trialsRun : DesignOf(session.info.procedure).trials();
    for (int t = static_cast<int>(session.data.rows.size()) + 1; t <= trials; ++t)
        info.rowsMissing.push_back(t);
    info.rowsMissingReason = info.rowsMissing.empty() ? std::string() : why;
    replaceSessionFile(session.sessionPath, FormatSessionFile(info));
}

void DeleteStoredSession(const std::string& sessionPath)
{
    const std::string dataPath = DataPathOf(sessionPath);
    // The session file first: without it the CSV is no longer offered.
    if (Sys().unlink(sessionPath.c_str()) != 0 && errno != ENOENT)
        failSystem(sessionPath, "cannot delete", errno);
    if (Sys().unlink(dataPath.c_str()) != 0 && errno != ENOENT)
        failSystem(dataPath, "cannot delete", errno);
    const std::string jsonPath = JsonPathOf(sessionPath);
    if (Sys().unlink(jsonPath.c_str()) != 0 && errno != ENOENT)
        failSystem(jsonPath, "cannot delete", errno);
    const std::string dir = io::FolderOf(sessionPath);
    bool opening = false;
    if (const int err = io::SyncFolder(dir, &opening))
        failSystem(dir, opening ? "cannot open the folder" : "cannot sync the folder", err);
}


namespace {

constexpr std::string_view kWholePrefix = ".psi3-run-";
constexpr const char* kWholeOrder[] = {".json", ".session", ".csv"};  // renamed in this order

bool isWholeFolder(std::string_view name)
{
    return name.size() == kWholePrefix.size() + 8 && name.substr(0, kWholePrefix.size()) == kWholePrefix;
}

// The names in the open folder `dir`, without "." and "..".
std::vector<std::string> namesIn(int dir, const std::string& shown)
{
    std::vector<std::string> names;
    if (const int err = io::ListFolder(dir, names))
        failSystem(shown, "cannot read the folder", err);
    return names;
}

bool existsIn(int dir, const std::string& name)
{
    struct stat st {};
    return Sys().fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes the hidden folder `name` in `dir` with the files in it; what
// fails stays for RecoverWholeSessions.
void removeWholeFolder(int dir, const std::string& name)
{
    const io::UniqueFd fd(Sys().openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (fd.valid()) {
        try {
            for (const std::string& entry : namesIn(fd.get(), name))
                Sys().unlinkat(fd.get(), entry.c_str(), 0);
        } catch (const DataFileError&) {
        }
    }
    Sys().unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// The hidden folder of one whole session: created, locked (so that
// RecoverWholeSessions leaves it alone), removed by a stopping signal while
// registered, and removed with what is left in it at the end.
class WholeFolder {
public:
    WholeFolder(int base, const std::string& shownBase) : base_(base)
    {
        static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device device;
        for (int attempt = 0; name_.empty(); ++attempt) {
            std::string name(kWholePrefix);
            for (int i = 0; i < 8; ++i)
                name += kChars[device() % (sizeof kChars - 1)];
            if (Sys().mkdirat(base, name.c_str(), 0700) == 0)
                name_ = name;
            else if (errno != EEXIST || attempt > 100)
                failSystem(shownBase, "cannot create a temporary folder", errno);
        }
        slot_ = RegisterTemporaryFolder(base, name_);
        fd_.reset(Sys().openat(base, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!fd_.valid() || Sys().flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            release();
            failSystem(shownBase + "/" + name_, "cannot open the temporary folder", err);
        }
    }
    ~WholeFolder() { release(); }
    WholeFolder(const WholeFolder&) = delete;
    WholeFolder& operator=(const WholeFolder&) = delete;

    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }

private:
    void release()
    {
        UnregisterTemporaryFolder(slot_);
        removeWholeFolder(base_, name_);
    }
    int base_;
    int slot_ = -1;
    io::UniqueFd fd_;
    std::string name_;
};

// Moves `stem`'s files from `from` to `to` (renamed `target` there) in the
// order of kWholeOrder, none over an existing name; the folder is flushed
// before the trial data file comes.  On failure what was moved goes back
// and errno says why.
bool moveWhole(int from, const std::string& stem, int to, const std::string& target, int* err)
{
    int moved = 0;
    for (const char* ext : kWholeOrder) {
        if (std::string_view(ext) == ".csv" && (*err = io::SyncFolder(to)) != 0)
            break;
        if (Sys().renameat2(from, (stem + ext).c_str(), to, (target + ext).c_str(), RENAME_NOREPLACE) != 0) {
            *err = errno;
            break;
        }
        ++moved;
    }
    if (moved == 3 && (*err = io::SyncFolder(to)) == 0)
        return true;
    for (int i = moved - 1; i >= 0; --i)
        Sys().renameat2(to, (target + kWholeOrder[i]).c_str(), from, (stem + kWholeOrder[i]).c_str(), RENAME_NOREPLACE);
    return false;
}

} // namespace

std::string WriteWholeSession(const std::string& dir, const StoredSessionInfo& info,
                              const std::function<void(TrialDataWriter&)>& write)
{
    const io::UniqueFd base(Sys().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!base.valid())
        failSystem(dir, "cannot open the folder", errno);
    const WholeFolder staged(base.get(), dir);
    std::string stem;
    {
        TrialDataWriter writer = TrialDataWriter::Create(dir + "/" + staged.name(), info);
        write(writer);
        const std::string& session = writer.sessionPath();
        stem = session.substr(session.rfind('/') + 1);
        stem.resize(stem.size() - std::string_view(".session").size());
    }
    // Stopped by a signal only once all are in place (or all taken back).
    const StopSignalsHeld held;
    for (int n = 1; n <= 1000; ++n) {
        // Two runs named alike get -2, -3, ... as Create gives them.
        const std::string target = n > 1 ? stem + "-" + std::to_string(n) : stem;
        if (existsIn(base.get(), target + ".json") || existsIn(base.get(), target + ".session")
            || existsIn(base.get(), target + ".csv"))
            continue;
        int err = 0;
        if (moveWhole(staged.fd(), stem, base.get(), target, &err))
            return dir + "/" + target + ".csv";
        if (err != EEXIST)  // else another program took the name meanwhile
            failSystem(dir + "/" + target + ".csv", "cannot put the trial data in place", err);
    }
    throw DataFileError(dir + "/" + stem + ".csv: cannot put the trial data in place: a thousand files of that name");
}

std::vector<std::string> RecoverWholeSessions(const std::string& dir)
{
    std::vector<std::string> done;
    const io::UniqueFd base(Sys().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!base.valid())
        return done;
    std::vector<std::string> names;
    try {
        names = namesIn(base.get(), dir);
    } catch (const DataFileError&) {
        return done;
    }
    for (const std::string& name : names) {
        if (!isWholeFolder(name))
            continue;
        const io::UniqueFd fd(Sys().openat(base.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!fd.valid() || Sys().flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;  // not a folder, or a running program's
        // Stopped while its files were renamed: the column description is
        // in place, the trial data file is not, and the session file (in
        // place or still hidden) says the session is complete.
        std::vector<std::string> inside;
        try {
            inside = namesIn(fd.get(), dir + "/" + name);
        } catch (const DataFileError&) {
            continue;
        }
        const std::size_t finished = done.size();
        for (const std::string& entry : inside) {
            if (!entry.ends_with(".csv"))
                continue;
            const std::string stem = entry.substr(0, entry.size() - 4);
            if (!existsIn(base.get(), stem + ".json") || existsIn(base.get(), stem + ".csv"))
                continue;
            const bool sessionHidden = existsIn(fd.get(), stem + ".session");
            const std::string sessionPath = dir + "/" + (sessionHidden ? name + "/" : "") + stem + ".session";
            try {
                if (!ParseSessionFile(ReadSmallFile(sessionPath), sessionPath).complete)
                    continue;
            } catch (const DataFileError&) {
                continue;
            }
            if (sessionHidden
                && Sys().renameat2(fd.get(), (stem + ".session").c_str(), base.get(), (stem + ".session").c_str(),
                                   RENAME_NOREPLACE) != 0)
                continue;
            if (io::SyncFolder(base.get()) == 0
                && Sys().renameat2(fd.get(), entry.c_str(), base.get(), entry.c_str(), RENAME_NOREPLACE) == 0
                && io::SyncFolder(base.get()) == 0)
                done.push_back(dir + "/" + entry
                               + ": put in place with its session file; the program writing it was stopped "
                                 "part-way through");
        }
        removeWholeFolder(base.get(), name);
        if (done.size() == finished)
            done.push_back(dir + "/" + name + ": removed the temporary folder of a run that was stopped before it "
                                              "was written whole");
    }
    return done;
}

} // namespace psi
