#include "io/safewrite.h"

#include "io/fd.h"
#include "io/folders.h"
#include "io/sys.h"
#include "io/target.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <climits>
#include <csignal>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace psi {

using io::Sys;
using io::UniqueFd;

namespace {

std::string systemReason(int err)
{
    return std::strerror(err);
}

// What a non-regular file is, for the message that refuses it.
std::string kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISFIFO(mode))
        return "a pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a special file";
}

// A temporary name for `base`: base + kTemporaryInfix + six letters or digits.
std::string temporaryName(const std::string& base, std::mt19937_64& random)
{
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = base + kTemporaryInfix;
    for (int i = 0; i < 6; ++i)
        name += kAlphabet[random() % (sizeof kAlphabet - 1)];
    return name;
}

bool isTemporaryOf(const std::string& entry, const std::string& base)
{
    const std::string prefix = base + kTemporaryInfix;
    if (entry.size() != prefix.size() + 6 || entry.compare(0, prefix.size(), prefix) != 0)
        return false;
    return std::all_of(entry.begin() + std::ptrdiff_t(prefix.size()), entry.end(),
                       [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; });
}

// Removes the temporaries of `base` in `dir` that no running save holds
// (a save keeps its temporary locked until the rename).  Whatever fails here
// is left for the next save: it does not stop this one.
void removeStaleTemporaries(const std::string& dir, const std::string& base)
{
    std::vector<std::string> entries;
    io::ListFolder(dir, entries);
    for (const std::string& entry : entries) {
        if (!isTemporaryOf(entry, base))
            continue;
        const std::string path = dir + "/" + entry;
        const UniqueFd fd(Sys().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
        if (!fd.valid())
            continue;
        struct stat st {};
        if (Sys().fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && Sys().flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            Sys().unlink(path.c_str());
    }
}

// The temporaries of the saves running now, for the signal handler.  A slot
// is filled while Filling and read by the handler only when Ready; both sides
// change its state with atomic operations, which a handler may use.
enum SlotState { Free, Filling, Ready };

struct TemporarySlot {
    std::atomic<int> state{Free};
    char path[PATH_MAX];
};

constexpr int kTemporarySlots = 256;  // --threads allows 256 writers at once
TemporarySlot temporaries[kTemporarySlots];

int registerTemporary(const std::string& path)
{
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < kTemporarySlots; ++i) {
        int expected = Free;
        if (temporaries[i].state.compare_exchange_strong(expected, Filling)) {
            std::memcpy(temporaries[i].path, path.c_str(), path.size() + 1);
            temporaries[i].state.store(Ready);
            return i;
        }
    }
    return -1;  // full: a leftover is removed by the next save of its target
}

void unregisterTemporary(int& slot)
{
    if (slot >= 0)
        temporaries[slot].state.store(Free);
    slot = -1;
}

// The temporary folders, as the files above: a slot holds the open parent
// and the folder's name.
struct FolderSlot {
    std::atomic<int> state{Free};
    int dir = -1;
    char name[NAME_MAX + 1];
};

constexpr int kFolderSlots = 256;  // one per thread of a study writing its runs
FolderSlot folders[kFolderSlots];

// Holders of StopSignalsHeld, and the signal that came meanwhile.
std::atomic<int> stopHeld{0};
std::atomic<int> stopPending{0};

// Removes `name` in `dir` and all it holds, following no link, with
// async-signal-safe calls only (openat, getdents64, unlinkat, close).  The
// folder is read again from its start until a pass finds nothing, as
// removing entries while reading may skip some.
void removeFolderNow(int dir, const char* name, int depth)
{
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        alignas(8) char buffer[4096];
        for (bool found = true; found;) {
            found = false;
            ::lseek(fd, 0, SEEK_SET);
            for (;;) {
                const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                for (long at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
                    at += e->d_reclen;
                    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                        continue;
                    found = true;
                    if (::unlinkat(fd, e->d_name, 0) != 0 && (errno == EISDIR || errno == EPERM) && depth < 16)
                        removeFolderNow(fd, e->d_name, depth + 1);
                }
            }
        }
        ::close(fd);
    }
    ::unlinkat(dir, name, AT_REMOVEDIR);
}

// Only async-signal-safe calls here, so the C library's unlink directly
// rather than through the table (whose first use may construct it).
extern "C" void removeTemporariesAndStop(int sig)
{
    if (stopHeld.load() > 0) {
        stopPending.store(sig);  // stopped once the holder lets go
        return;
    }
    for (TemporarySlot& slot : temporaries) {
        int expected = Ready;
        if (slot.state.compare_exchange_strong(expected, Filling))
            ::unlink(slot.path);
    }
    for (FolderSlot& slot : folders) {
        int expected = Ready;
        if (slot.state.compare_exchange_strong(expected, Filling))
            removeFolderNow(slot.dir, slot.name, 0);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(sig);
}

} // namespace

int RegisterTemporaryFolder(int dir, const std::string& name)
{
    if (name.size() > NAME_MAX)
        return -1;
    for (int i = 0; i < kFolderSlots; ++i) {
        int expected = Free;
        if (folders[i].state.compare_exchange_strong(expected, Filling)) {
            folders[i].dir = dir;
            std::memcpy(folders[i].name, name.c_str(), name.size() + 1);
            folders[i].state.store(Ready);
            return i;
        }
    }
    return -1;
}

void UnregisterTemporaryFolder(int slot)
{
    if (slot >= 0)
        folders[slot].state.store(Free);
}

StopSignalsHeld::StopSignalsHeld()
{
    stopHeld.fetch_add(1);
}

StopSignalsHeld::~StopSignalsHeld()
{
    if (stopHeld.fetch_sub(1) == 1) {
        if (const int sig = stopPending.exchange(0))
            removeTemporariesAndStop(sig);
    }
}

void RemoveTemporariesOnSignal()
{
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction handler {};
    handler.sa_handler = removeTemporariesAndStop;
    sigemptyset(&handler.sa_mask);
    for (const int sig : signals)
        sigaddset(&handler.sa_mask, sig);
    for (const int sig : signals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;  // e.g. nohup, or a background job without job control
        ::sigaction(sig, &handler, nullptr);
    }
}

namespace {

std::string leafOf(const std::string& path)
{
    return io::SplitPath(path).base;
}

} // namespace

WriteOutcome SafeFileWriter::Open(const std::string& path, std::string* reason, Links links)
{
    auto failed = [&](int err) {
        if (reason)
            *reason = systemReason(err);
        return WriteOutcome::Failed;
    };
    std::string target = path;
    if (fd_ >= 0)
        return failed(EBUSY);
    if (target.empty())
        return failed(ENOENT);

    // Only regular files are written.  Renaming a temporary file over a
    // device or pipe would replace the node itself (the program may run with
    // the rights to do so).  A link is refused, or (Follow) resolved here
    // once: the file it names now is the target from here on.
    struct stat st {};
    if (Sys().lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (links == Links::Refuse) {
            if (reason)
                *reason = io::kLinkRefusal;
            return WriteOutcome::Link;
        }
        if (char* real = ::realpath(target.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    const bool exists = Sys().lstat(target.c_str(), &st) == 0;
    if (exists) {
        if (S_ISLNK(st.st_mode)) {  // a dangling link, or one that moved on
            if (reason)
                *reason = io::kLinkRefusal;
            return WriteOutcome::Link;
        }
        if (!S_ISREG(st.st_mode)) {
            if (reason)
                *reason = kindOf(st.st_mode);
            return WriteOutcome::NotRegularFile;
        }
    } else if (errno != ENOENT) {
        return failed(errno);
    }

    const std::size_t slash = target.rfind('/');
    const std::string dir = io::FolderOf(target);
    const std::string base = leafOf(target);
    removeStaleTemporaries(dir, base);
    UniqueFd folder(Sys().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!folder.valid())
        return failed(errno);

    // Create the temporary and lock it.  A cleaner may have removed it
    // between the two steps (it looked stale for that instant): then it has
    // no links left and another name is tried.
    std::mt19937_64 random(std::random_device{}());
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        if (attempt == 100)
            return failed(EEXIST);
        temp = (slash == std::string::npos ? std::string() : dir + "/") + temporaryName(base, random);
        fd = Sys().openat(folder.get(), leafOf(temp).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return failed(errno);
        }
        struct stat own {};
        if (Sys().flock(fd, LOCK_EX) != 0 || Sys().fstat(fd, &own) != 0) {
            // Not known to be ours alone: not used, and not left behind.
            Sys().unlinkat(folder.get(), leafOf(temp).c_str(), 0);
            Sys().close(fd);
            fd = -1;
        } else if (own.st_nlink == 0) {
            Sys().close(fd);
            fd = -1;
        }
    }
    slot_ = registerTemporary(temp);
    if (exists && Sys().fchmod(fd, st.st_mode & 07777) != 0) {
        const int err = errno;
        Sys().unlinkat(folder.get(), leafOf(temp).c_str(), 0);
        unregisterTemporary(slot_);
        Sys().close(fd);
        return failed(err);
    }
    fd_ = fd;
    dir_ = folder.release();
    temp_ = temp;
    target_ = target;
    return WriteOutcome::Written;
}

bool SafeFileWriter::Write(std::string_view content, std::string* reason)
{
    if (fd_ >= 0 && io::WriteAll(fd_, content))
        return true;
    if (reason)
        *reason = systemReason(fd_ >= 0 ? errno : EBADF);
    return false;
}

bool SafeFileWriter::Commit(std::string* reason)
{
    auto failed = [&](int err) {
        if (reason)
            *reason = systemReason(err);
        return false;
    };
    if (fd_ < 0)
        return failed(EBADF);
    if (Sys().fsync(fd_) != 0)
        return failed(errno);  // the destructor removes the temporary
    // What is at the name now, seen without following a link, relative to
    // the folder the temporary is in: what was checked by path at Open may
    // have been swapped for a link since.  rename(2) replaces a link rather
    // than following it, so only this instant's check decides.
    const std::string leaf = leafOf(target_);
    struct stat st {};
    if (Sys().fstatat(dir_, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            linkRefused_ = true;
            Sys().unlinkat(dir_, leafOf(temp_).c_str(), 0);
            unregisterTemporary(slot_);
            Sys().close(std::exchange(fd_, -1));
            if (reason)
                *reason = io::kLinkRefusal;
            return false;
        }
        if (!S_ISREG(st.st_mode))
            return failed(EEXIST);
    } else if (errno != ENOENT) {
        return failed(errno);
    }
    if (Sys().renameat2(dir_, leafOf(temp_).c_str(), dir_, leaf.c_str(), 0) != 0)
        return failed(errno);
    unregisterTemporary(slot_);
    const int fd = fd_;
    fd_ = -1;
    temp_.clear();
    const UniqueFd folder(std::exchange(dir_, -1));
    if (Sys().close(fd) != 0)
        return failed(errno);
    // The rename lasts only once the folder is on disk too.
    const int err = io::SyncFolder(folder.get());
    return err == 0 || failed(err);
}

SafeFileWriter::~SafeFileWriter()
{
    if (fd_ >= 0) {
        Sys().unlinkat(dir_, leafOf(temp_).c_str(), 0);
        unregisterTemporary(slot_);
        Sys().close(fd_);
    }
    if (dir_ >= 0)
        Sys().close(dir_);
}

WriteOutcome WriteFileSafely(const std::string& path, std::string_view content, std::string* reason, Links links)
{
    SafeFileWriter writer;
    const WriteOutcome opened = writer.Open(path, reason, links);
    if (opened != WriteOutcome::Written)
        return opened;
    if (!writer.Write(content, reason) || !writer.Commit(reason))
        return writer.linkRefused() ? WriteOutcome::Link : WriteOutcome::Failed;
    return WriteOutcome::Written;
}

bool WriteResultsFile(const std::string& path, std::string_view content, std::string* error, Links links)
{
    auto fail = [&](const std::string& message) {
        if (error)
            *error = message;
        return false;
    };
    if (path.empty())
        return fail("The results could not be saved: no file name was given.");
    std::string reason;
    switch (WriteFileSafely(path, content, &reason, links)) {
    case WriteOutcome::Written:
        return true;
    case WriteOutcome::Link:
        return fail("The results cannot be saved as \"" + path + "\": it is " + reason + ".");
    case WriteOutcome::NotRegularFile:
        return fail("The results cannot be saved as \"" + path + "\": it is " + reason
                    + ", not a regular file. Please choose another name.");
    case WriteOutcome::Failed:
        break;
    }
    return fail("The results could not be saved to \"" + path + "\": " + reason);
}

} // namespace psi
