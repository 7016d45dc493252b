#include "bids/dataset.h"

#include "io/folders.h"
#include "io/sys.h"
#include "io/target.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace psi::bids::detail {

using io::Sys;

namespace {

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

} // namespace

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
        const std::string parent = io::FolderOf(ds.root);
        ds.rootName = io::SplitPath(ds.root).base;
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
    io::FolderWalk walk = io::WalkFolders(ds.base.get(), rel);
    const std::string shown = walk.reached.empty() ? ds.root : ds.shown(walk.reached);
    switch (walk.stop) {
    case io::FolderWalk::Stop::None: return std::move(walk.folder);
    case io::FolderWalk::Stop::Missing: return Fd();
    case io::FolderWalk::Stop::Link: refuse(shown + ": a symbolic link; links inside the dataset are not followed");
    case io::FolderWalk::Stop::File: refuse(shown + ": not a folder");
    case io::FolderWalk::Stop::Other: refuse(shown + ": not a regular file or folder");
    case io::FolderWalk::Stop::Error: break;
    }
    refuse(shown + ": " + std::strerror(walk.error));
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

} // namespace psi::bids::detail
