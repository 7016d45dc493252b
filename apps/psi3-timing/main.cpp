// psi3-timing: measures the pauses of a trial on the steady clock.
//
// Runs the five pauses of the stimulus sequence (500, 2000, 1000, 2000 and
// 500 ms) through the same busy wait the experiment window uses and measures
// each with an independent reading of std::chrono::steady_clock around the
// call.  Prints, per pause, the shortest and longest duration and the largest
// overshoot over the nominal time.  A pause must never be short; on an idle
// machine the overshoot stays well below a millisecond.
#include "experiment/clock.h"
#include "apps/cli/cli.h"
#include "formats/text.h"

#include <CLI/CLI.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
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
    CLI::App cli;
    cli.set_help_flag("-h,--help");
    // An option given twice: the last one counts.
    cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::string roundsText;
    CLI::Option* roundsOption = cli.add_option("--rounds", roundsText);
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        usage(stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        const psi::cli::UsageError u = psi::cli::DescribeParseError(cli, e);
        if (u.kind == psi::cli::UsageError::Kind::MissingValue) {
            std::fprintf(stderr, "psi3-timing: --rounds needs a number from 1 to 1000\n");
        } else {
            std::fprintf(stderr, "psi3-timing: %s\n", u.text.c_str());
            usage(stderr);
        }
        return 2;
    }
    int rounds = 3;
    if (roundsOption->count()) {
        const std::optional<std::uint64_t> n = psi::ParseCount(roundsText, 1000);
        if (!n || *n < 1) {
            std::fprintf(stderr, "psi3-timing: --rounds needs a number from 1 to 1000\n");
            return 2;
        }
        rounds = static_cast<int>(*n);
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
