// psi3-timing: measures the pauses of a trial on the steady clock.
//
// Runs the five pauses of the stimulus sequence (500, 2000, 1000, 2000 and
// 500 ms) through the same busy wait the experiment window uses and measures
// each with an independent reading of std::chrono::steady_clock around the
// call.  Prints, per pause, the shortest and longest duration and the largest
// overshoot over the nominal time.  A pause must never be short; on an idle
// machine the overshoot stays well below a millisecond.
#include "experiment/clock.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void usage(std::FILE* out)
{
    std::fputs("usage: psi3-timing [--rounds N]\n"
               "Measures the five pauses of a trial (500, 2000, 1000, 2000, 500 ms) N times\n"
               "(default 3) and prints the shortest and longest duration of each.\n"
               "Exit status 1 if any pause was shorter than its nominal time.\n",
               out);
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 3;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--help") == 0 || std::strcmp(argv[a], "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (std::strcmp(argv[a], "--rounds") == 0 && a + 1 < argc) {
            char* end = nullptr;
            const long n = std::strtol(argv[++a], &end, 10);
            if (*end != '\0' || n < 1 || n > 1000) {
                std::fprintf(stderr, "psi3-timing: --rounds needs a number from 1 to 1000\n");
                return 2;
            }
            rounds = static_cast<int>(n);
            continue;
        }
        std::fprintf(stderr, "psi3-timing: unknown option '%s'\n", argv[a]);
        usage(stderr);
        return 2;
    }

    const psi::SteadyClock clock;
    const std::array<int, 5>& nominal = psi::kPauseMs;
    double minMs[5], maxMs[5];
    for (int p = 0; p < 5; ++p) {
        minMs[p] = 1e300;
        maxMs[p] = 0;
    }
    for (int r = 0; r < rounds; ++r) {
        for (int p = 0; p < 5; ++p) {
            const auto t0 = std::chrono::steady_clock::now();
            psi::WaitMs(clock, nominal[p]);
            const auto t1 = std::chrono::steady_clock::now();
            const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
            minMs[p] = ms < minMs[p] ? ms : minMs[p];
            maxMs[p] = ms > maxMs[p] ? ms : maxMs[p];
        }
    }

    bool shortPause = false;
    std::printf("phase  nominal ms   shortest ms    longest ms  max overshoot ms  (%d rounds)\n", rounds);
    for (int p = 0; p < 5; ++p) {
        std::printf("%5d  %10d  %12.4f  %12.4f  %16.4f\n", p + 1, nominal[p], minMs[p], maxMs[p],
                    maxMs[p] - nominal[p]);
        if (minMs[p] < nominal[p])
            shortPause = true;
    }
    return shortPause ? 1 : 0;
}
