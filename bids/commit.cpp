#include "bids/commit.h"

#include "io/fd.h"
#include "io/folders.h"
#include "io/safewrite.h"
#include "io/sys.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/file.h>
#include <utility>

namespace psi::bids::detail {

using io::Sys;

namespace {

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
    Fd folder;
    if (const int err = io::MakeFolders(dir, rel, 0777, folder))
        writeFailed(shown, err);
    return folder;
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

constexpr std::string_view kStagingPrefix = ".psi3-bids-";

} // namespace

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
            io::RemoveTree(ds.base.get(), name);
            if (notice)
                notice(ds.root + (ds.exists ? "/" : ": ../") + name
                       + ": removed the temporary folder of an earlier export that was stopped before it finished");
        }
    }
}

namespace {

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

} // namespace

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
        io::RemoveTree(ds.base.get(), staging);
        throw ExportError(1, {failure.message});
    }
    io::RemoveTree(ds.base.get(), staging);
    // `held` lets a signal that came meanwhile stop the program now.
}

} // namespace psi::bids::detail
