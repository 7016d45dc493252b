#pragma once
// Writing a file as a whole, without Qt: the results file, and the tools'
// pictures and tables.
//
// The content goes to a temporary file beside the target, is flushed to disk
// and renamed over the target, and the folder is flushed too, so the target
// is either the old file or the complete new one, also after a power cut.  Only regular files are written: a device, pipe or
// folder of that name is refused (renaming over it would replace the node).
#include <string>
#include <string_view>

namespace psi {

// The temporary file of a save is named "<target>.psi3-tmp-XXXXXX" (six
// letters or digits) and holds a lock while its save runs.  One that is left
// behind (the program was killed before the rename) holds no lock; the next
// save of the same target removes it.  No reader of the program's files
// takes such a name for data: they look for the names they wrote.
inline constexpr const char* kTemporaryInfix = ".psi3-tmp-";

// Has SIGINT, SIGTERM and SIGHUP remove the temporary files of the saves
// still running, then end the program by that signal as before (its exit
// status still says so).  A signal that is ignored stays ignored.  The
// programs call it once at start; a temporary beyond the table's room (many
// saves at once) is left to the next save of its target.
void RemoveTemporariesOnSignal();

// Link: the target is a symbolic link (when links are refused), or became
// one before the rename (always); nothing was written, the link and what it
// points to are untouched, and *reason is io::kLinkRefusal.
// A temporary folder (e.g. the staging folder of an export), `name` in the
// open folder `dir`, removed with all it holds should SIGINT, SIGTERM or
// SIGHUP stop the program (as RemoveTemporariesOnSignal sets up) while it is
// registered.  `dir` must stay open until UnregisterTemporaryFolder.
// Returns the slot, or -1 when the table is full (the folder is then left
// to the caller's next run to find).
int RegisterTemporaryFolder(int dir, const std::string& name);
void UnregisterTemporaryFolder(int slot);

// While one lives, those signals do not stop the program at once: the stop
// waits until the last holder is destroyed (then the temporaries are removed
// and the program ends by the signal as before).  For a few renames that
// must be made all or not at all by the program itself.
class StopSignalsHeld {
public:
    StopSignalsHeld();
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;
};

enum class WriteOutcome { Written, NotRegularFile, Failed, Link };

// What a link at the target means.  Follow: the link found when the save
// opens is resolved once and the file it names is replaced (the program's
// results file, chosen in a dialog).  Refuse: a link is refused (the tools'
// outputs and the program's own files).  Either way the rename happens
// relative to the open folder after checking the name without following a
// link, so a link put there meanwhile is never written through.
enum class Links { Follow, Refuse };

// Writes `content` to `path` as a whole (see above).  An existing target
// keeps its permissions.
// NotRegularFile: the target exists and is not a regular file; *reason says
// what it is ("a folder", "a device", ...) and nothing was written.
// Failed: *reason is the system's reason; the target is unchanged (or, when
// only the final flush of the folder failed, not known to be on disk).
WriteOutcome WriteFileSafely(const std::string& path, std::string_view content, std::string* reason,
                             Links links = Links::Follow);

// A file written bit by bit and put in place as a whole: the pieces go to a
// temporary file beside the target (created as WriteFileSafely creates its
// own, with the same checks of the target), and Commit renames it over the
// target.  Until then the target is untouched; a writer destroyed without
// Commit removes its temporary.  A program killed in between leaves the
// temporary with what was written so far; the next save of the same target
// removes it.
class SafeFileWriter {
public:
    // Creates the temporary file.  NotRegularFile, Link or Failed as for
    // WriteFileSafely, with *reason; nothing is created then.
    WriteOutcome Open(const std::string& path, std::string* reason, Links links = Links::Follow);
    // Appends to the temporary file; false with *reason on failure.
    bool Write(std::string_view content, std::string* reason);
    // Puts the file on disk and renames it over the target.  False with
    // *reason on failure; linkRefused() then tells whether a link had
    // appeared at the target (the temporary is removed, the link kept).
    bool Commit(std::string* reason);
    bool linkRefused() const { return linkRefused_; }

    SafeFileWriter() = default;
    SafeFileWriter(const SafeFileWriter&) = delete;
    SafeFileWriter& operator=(const SafeFileWriter&) = delete;
    ~SafeFileWriter();

    const std::string& temporaryPath() const { return temp_; }

private:
    int fd_ = -1;
    int dir_ = -1;   // the target's folder, open: the rename is relative to it
    int slot_ = -1;  // in the table of temporaries removed on a signal
    bool linkRefused_ = false;
    std::string temp_;
    std::string target_;
};

// WriteFileSafely for a results file: on failure returns false and fills
// *error with a message for the experimenter naming the file and the reason.
// No extension is added; an existing regular file is replaced.
bool WriteResultsFile(const std::string& path, std::string_view content, std::string* error,
                      Links links = Links::Follow);

} // namespace psi
