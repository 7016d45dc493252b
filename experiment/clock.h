#pragma once
// Time for the stimulus pauses.
//
// The pauses of a trial are busy waits that poll a clock until a reading lies
// strictly past the end of the pause.  The clock is monotonic (steady_clock),
// so a pause across midnight or across a change of the wall clock lasts
// exactly its duration.  The window receives its Clock from outside, so a
// test can hand in a clock that advances by itself.
#include "model/model.h"

#include <array>

namespace psi {

// The pauses of a trial, in milliseconds: blank, standard line, blank,
// comparison line, blank.
inline constexpr std::array<int, 5> kPauseMs = {500, 2000, 1000, 2000, 500};

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary fixed origin; never goes backwards.
    virtual Real nowMs() const = 0;
};

// std::chrono::steady_clock in milliseconds, with its full resolution.
class SteadyClock : public Clock {
public:
    Real nowMs() const override;
};

// Busy wait: returns at the first reading of `clock` strictly greater than
// the first reading plus `ms`.  Processes no events.  Returns how long it
// waited (the last reading minus the first) and gives the last reading in
// *end, so callers time what follows without reading the clock again.
Real WaitMs(const Clock& clock, Real ms, Real* end = nullptr);

} // namespace psi
