#include "clock.h"

#include <chrono>

namespace psi {

Real SteadyClock::nowMs() const
{
    const auto ns = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<Real>(std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count()) / 1.0e6L;
}

void WaitMs(const Clock& clock, Real ms)
{
    const Real end = clock.nowMs() + ms;
    while (clock.nowMs() <= end) {
    }
}

} // namespace psi
