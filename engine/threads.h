#pragma once
// The floating-point control a selection runs with, and the process's one
// helper thread that both engines share their work with.
//
// ShareChunks runs task(c) for c = 0..count-1 on the calling thread and, if
// asked, on the helper thread as well; both take the next chunk from a
// common counter, so a core slowed down by other work simply does fewer
// chunks.  Every value is computed the same on either thread and every sum
// is added up by the calling thread in a fixed order, so the split never
// shows in a result.
//
// The helper runs with the calling thread's floating-point control: the bits
// of each product, quotient and logarithm depend on the x87 precision and
// rounding, and another thread's settings need not be the caller's (Linux
// copies them from the creating thread, Windows starts every thread at
// 53-bit precision).  Chunks computed with other settings would no longer
// match the literal loops.
#include <atomic>

namespace psi {

// The floating-point control of a thread: the x87 control word (precision,
// rounding, exception masks) and the SSE control and status register.
struct FpuControl {
    unsigned short x87;
    unsigned mxcsr;
};

FpuControl CurrentFpuControl();
void LoadFpuControl(const FpuControl& c);

// 64-bit precision and rounding to nearest, in the x87 unit and in SSE: the
// arithmetic the screens' error bounds are derived for.
inline bool UsualArithmetic(const FpuControl& c) { return (c.x87 & 0x0F00) == 0x0300 && (c.mxcsr & 0x6000) == 0; }

// The floating-point control of the last selection, in place for a scope in
// case the caller has changed it since.
class SelectionControl {
public:
    explicit SelectionControl(const FpuControl& then);
    ~SelectionControl();
    SelectionControl(const SelectionControl&) = delete;
    SelectionControl& operator=(const SelectionControl&) = delete;

private:
    FpuControl now_;
    bool restore_ = false;
};

// Work handed to the helper thread: a loop over chunks, run with the
// caller's floating-point control; `flags` receives the trapped flags it
// raised.
struct HelperJob {
    void (*run)(void*);
    void* loop;
    FpuControl control;
    int flags = 0;
};

// Posts `job` to the helper thread if there is one and it is free; false if
// not (the caller then does every chunk alone).
bool PostToHelper(HelperJob& job);
// After the caller's own loop over a posted job: withdraws it if the helper
// has not taken it, else waits until the helper is done with it.
void FinishWithHelper(HelperJob& job);

// See the head of this file.  Returns the trapped flags the helper raised.
template <class Task>
int ShareChunks(bool helper, const FpuControl& control, int count, const Task& task)
{
    std::atomic<int> next{0};
    auto loop = [&] {
        for (int c = next.fetch_add(1); c < count; c = next.fetch_add(1))
            task(c);
    };
    using Loop = decltype(loop);
    HelperJob job{[](void* l) { (*static_cast<Loop*>(l))(); }, &loop, control};
    const bool posted = helper && PostToHelper(job);
    loop();  // cannot throw: plain arithmetic only
    if (posted)
        FinishWithHelper(job);
    return job.flags;
}

} // namespace psi
