#pragma once
// Faults of the file system for the tests: while a SysFaults lives, every
// call through the system call table (io/sys.h) is counted and named, and
// the call chosen with FailAt fails with the chosen errno instead of being
// made (a failing close still closes, as Linux does).
#include "io/sys.h"

#include <cerrno>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace psi::test {

class SysFaults {
public:
    SysFaults() : saved_(io::Sys())
    {
        state() = State{};
        state().real = saved_;
        io::SysCalls& sys = io::Sys();
#define PSI_FAULT_ENTRY(name)                                               \
        sys.name = [](auto... args) {                                       \
            using Result = decltype(state().real.name(args...));            \
            if (!state().hit(#name))                                        \
                return state().real.name(args...);                          \
            if constexpr (std::string_view(#name) == "close")               \
                state().real.name(args...);                                 \
            errno = state().err;                                            \
            if constexpr (std::is_pointer_v<Result>)                        \
                return Result(nullptr);                                     \
            else                                                            \
                return Result(-1);                                          \
        }
        PSI_FAULT_ENTRY(open);
        PSI_FAULT_ENTRY(openat);
        PSI_FAULT_ENTRY(close);
        PSI_FAULT_ENTRY(read);
        PSI_FAULT_ENTRY(write);
        PSI_FAULT_ENTRY(fsync);
        PSI_FAULT_ENTRY(fdatasync);
        PSI_FAULT_ENTRY(ftruncate);
        PSI_FAULT_ENTRY(fchmod);
        PSI_FAULT_ENTRY(flock);
        PSI_FAULT_ENTRY(dupfd);
        PSI_FAULT_ENTRY(setAppend);
        PSI_FAULT_ENTRY(stat);
        PSI_FAULT_ENTRY(lstat);
        PSI_FAULT_ENTRY(fstat);
        PSI_FAULT_ENTRY(fstatat);
        PSI_FAULT_ENTRY(rename);
        PSI_FAULT_ENTRY(renameat2);
        PSI_FAULT_ENTRY(unlink);
        PSI_FAULT_ENTRY(unlinkat);
        PSI_FAULT_ENTRY(mkdirat);
        PSI_FAULT_ENTRY(opendir);
        PSI_FAULT_ENTRY(fdopendir);
        PSI_FAULT_ENTRY(readdir);
#undef PSI_FAULT_ENTRY
    }
    ~SysFaults() { io::Sys() = saved_; }
    SysFaults(const SysFaults&) = delete;
    SysFaults& operator=(const SysFaults&) = delete;

    // Counts from zero again, and makes call `index` (0-based; -1: none) of
    // `name` (empty: of any name) fail with `err`.
    void FailAt(int index, int err = EIO, const std::string& name = {})
    {
        state().calls = 0;
        state().log.clear();
        state().failAt = index;
        state().err = err;
        state().only = name;
        state().failed = false;
        state().stopAt = -1;
        state().stops = 0;
    }
    // Counts from zero again, and ends the process before call `index` of
    // `name` (empty: of any name), as SIGKILL would, with exit status
    // kStopped; no call fails.  For a child process.
    static constexpr int kStopped = 86;
    void StopAt(int index, const std::string& name = {})
    {
        FailAt(-1);
        state().stopAt = index;
        state().stopName = name;
    }
    // The calls made since FailAt (or the start), by name.
    const std::vector<std::string>& log() const { return state().log; }
    // Whether the chosen call was reached (and failed).
    bool failed() const { return state().failed; }

private:
    struct State {
        io::SysCalls real{};
        int calls = 0;
        int failAt = -1;
        int stopAt = -1;
        int stops = 0;  // calls of stopName so far
        std::string stopName;
        int err = EIO;
        std::string only;
        bool failed = false;
        std::vector<std::string> log;
        bool hit(const char* name)
        {
            if (stopAt >= 0 && (stopName.empty() || stopName == name) && stops++ == stopAt)
                ::_exit(kStopped);
            log.emplace_back(name);
            if (!only.empty() && only != name)
                return false;
            const bool now = calls++ == failAt;
            failed = failed || now;
            return now;
        }
    };
    static State& state()
    {
        static State s;
        return s;
    }
    io::SysCalls saved_;
};

} // namespace psi::test
