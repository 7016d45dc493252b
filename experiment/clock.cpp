/*
 * Reads the monotonic clock in milliseconds and waits by polling a clock until the deadline has
 * passed.
 */
#include "experiment/clock.h"

#include <chrono>

namespace psi {

Real SteadyClock::nowMs() const
{
    const auto ns = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<Real>(std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count()) / 1.0e6L;
}

Real WaitMs(const Clock& clock, Real ms, Real* end)
{
    const Real start = clock.nowMs();
    const Real until = start + ms;
    Real now = clock.nowMs();
    // Equality keeps polling, so even a zero wait needs a later reading.
    while (now <= until)
        now = clock.nowMs();
    if (end)
        *end = now;
    return now - start;
}

} // namespace psi
