// psi3-simulate: the two-series experiment against a simulated observer,
// without windows.  Prints one line per trial and the final estimates.
#include "final.h"
#include "model.h"
#include "series.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const kUsage =
    "Usage: psi3-simulate [--mean M] [--sigma S] [--criterion C] [--seed N]\n"
    "\n"
    "Runs the two interleaved series of 40 trials against a simulated observer\n"
    "with true parameters M, S, C in pixels (off-grid values allowed; defaults\n"
    "200, 4, 3) and prints each trial and the final estimates.  The same seed\n"
    "(default 1) gives the same run.\n";

[[noreturn]] void usageError(const std::string& message)
{
    std::fprintf(stderr, "psi3-simulate: %s (see --help)\n", message.c_str());
    std::exit(2);
}

psi::Real parseReal(const char* option, const char* text)
{
    errno = 0;
    char* end = nullptr;
    const psi::Real v = std::strtold(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        usageError(std::string(option) + " needs a number, got '" + text + "'");
    return v;
}

std::uint64_t parseSeed(const char* text)
{
    errno = 0;
    char* end = nullptr;
    if (*text == '-')
        usageError(std::string("--seed needs a non-negative whole number, got '") + text + "'");
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE)
        usageError(std::string("--seed needs a non-negative whole number, got '") + text + "'");
    return v;
}

} // namespace

int main(int argc, char** argv)
{
    psi::Observer obs{200.0L, 4.0L, 3.0L};
    std::uint64_t seed = 1;
    for (int a = 1; a < argc; ++a) {
        const std::string opt = argv[a];
        if (opt == "--help" || opt == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (opt != "--mean" && opt != "--sigma" && opt != "--criterion" && opt != "--seed")
            usageError("unknown option '" + opt + "'");
        if (a + 1 >= argc)
            usageError(opt + " needs a value");
        const char* value = argv[++a];
        if (opt == "--mean")
            obs.mean = parseReal("--mean", value);
        else if (opt == "--sigma")
            obs.sigma = parseReal("--sigma", value);
        else if (opt == "--criterion")
            obs.crtrn = parseReal("--criterion", value);
        else
            seed = parseSeed(value);
    }
    if (!(obs.sigma > 0))
        usageError("--sigma must be above 0");

    try {
        const psi::SimulationResult run = psi::RunSimulation(
            obs, seed, [](int t, int series, int record, int ix, int ir) {
                std::printf("trial %d series %d record %d ix %d ir %d\n", t, series, record, ix, ir);
            });
        const psi::TFinalEstimates est = psi::ComputeFinalEstimates(*run.psi1, *run.psi2);
        std::printf("EstMean %.21Lg\nEstSigma %.21Lg\nEstJND %.21Lg\nEstCrtrn %.21Lg\n", est.EstMean,
                    est.EstSigma, est.EstJND, est.EstCrtrn);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "psi3-simulate: %s\n", e.what());
        return 1;
    }
    return 0;
}
