// psi3-simulate: the two-series experiment against a simulated observer,
// without windows.  One run prints each trial and the final estimates;
// --runs N repeats it over N seeds on all cores and prints a table of bias
// and spread of the estimates; --results FILE writes the run's results file
// with the program's own writer.
#include "final.h"
#include "model.h"
#include "resultsfile.h"
#include "series.h"

#include <QLocale>
#include <QString>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <algorithm>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const kUsage =
    "Usage: psi3-simulate [--mean M] [--sigma S] [--criterion C] [--seed N]\n"
    "                     [--results FILE | --runs N]\n"
    "\n"
    "Runs the two interleaved series of 40 trials against a simulated observer\n"
    "with true parameters M, S, C in pixels (off-grid values allowed; defaults\n"
    "200, 4, 3) and prints each trial and the final estimates.  The same seed\n"
    "(default 1) gives the same run.\n"
    "\n"
    "  --results FILE  also write the run's results file, as the program does\n"
    "  --runs N        run N experiments with seeds N..N+runs-1 on all cores and\n"
    "                  print, for Mean, Sigma, JND and Criterion, the true value,\n"
    "                  the mean estimate, bias, standard deviation and RMSE\n"
    "  --threads N     with --runs: worker threads (default: one per core); the\n"
    "                  table is the same for any number\n";

// Exits with status 2, which sets a mistake on the command line apart from status 1, a run that
// failed. It does not return, so the callers need no error path of their own.
[[noreturn]] void usageError(const std::string& message)
{
    std::fprintf(stderr, "psi3-simulate: %s (see --help)\n", message.c_str());
    std::exit(2);
}

psi::Real parseReal(const std::string& option, const char* text)
{
    // strtold sets errno on a range error but does not clear it on success, so an old value would
    // make a good number look out of range.
    errno = 0;
    char* end = nullptr;
    const psi::Real v = std::strtold(text, &end);
    // Refuses an empty text (nothing converted), trailing characters as in "4px", a value out of
    // range, and "inf" and "nan", which strtold itself accepts.
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        usageError(option + " needs a number, got '" + text + "'");
    return v;
}

unsigned long long parseCount(const std::string& option, const char* text)
{
    errno = 0;
    char* end = nullptr;
    // strtoull takes a minus sign and wraps the value, so "-1" would turn into the largest 64-bit
    // count instead of an error.
    if (*text == '-' || *text == '+')
        usageError(option + " needs a non-negative whole number, got '" + text + "'");
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE)
        usageError(option + " needs a non-negative whole number, got '" + text + "'");
    return v;
}

struct Options {
    psi::Observer obs{200.0L, 4.0L, 3.0L};
    std::uint64_t seed = 1;
    std::string resultsFile;
    unsigned long long runs = 0;  // 0: one run with trial lines
    unsigned threads = 0;         // 0: one per core
};

Options parseOptions(int argc, char** argv)
{
    Options o;
    for (int a = 1; a < argc; ++a) {
        const std::string opt = argv[a];
        if (opt == "--help" || opt == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (opt == "--version") {
            std::puts("psi3-simulate (psi3) " PSI3_VERSION);
            std::exit(0);
        }
        // Unknown names are refused before the value is looked for, so a mistyped last option is
        // reported as unknown. The final else below relies on this list: a new option missing from
        // the chain would be taken for --results.
        if (opt != "--mean" && opt != "--sigma" && opt != "--criterion" && opt != "--seed"
            && opt != "--results" && opt != "--runs" && opt != "--threads")
            usageError("unknown option '" + opt + "'");
        if (a + 1 >= argc)
            usageError(opt + " needs a value");
        // The next argument is the value whatever it looks like, so "--mean -5" gives a mean of
        // -5.
        const char* value = argv[++a];
        if (opt == "--mean")
            o.obs.mean = parseReal(opt, value);
        else if (opt == "--sigma")
            o.obs.sigma = parseReal(opt, value);
        else if (opt == "--criterion")
            o.obs.crtrn = parseReal(opt, value);
        else if (opt == "--seed")
            o.seed = parseCount(opt, value);
        else if (opt == "--runs") {
            o.runs = parseCount(opt, value);
            // An explicit 0 must be refused, since 0 in Options means that a single run was asked
            // for.
            if (o.runs < 1 || o.runs > 1000000)
                usageError("--runs must be between 1 and 1000000");
        } else if (opt == "--threads") {
            const unsigned long long t = parseCount(opt, value);
            // 0 is kept for "one per core"; the upper limit also makes the cast to unsigned
            // lossless.
            if (t < 1 || t > 256)
                usageError("--threads must be between 1 and 256");
            o.threads = static_cast<unsigned>(t);
        } else {
            if (*value == '\0')
                usageError("--results needs a file name");
            o.resultsFile = value;
        }
    }
    // These checks wait until all options are read, so the order of the options does not matter.
    if (!(o.obs.sigma > 0))
        usageError("--sigma must be above 0");
    if (o.runs && !o.resultsFile.empty())
        usageError("--results writes the file of one run; it cannot go with --runs");
    return o;
}

int singleRun(const Options& o)
{
    const psi::SimulationResult run =
        psi::RunSimulation(o.obs, o.seed, [](int t, int series, int record, int ix, int ir) {
            std::printf("trial %d series %d record %d ix %d ir %d\n", t, series, record, ix, ir);
        });
    const psi::TFinalEstimates est = psi::ComputeFinalEstimates(*run.psi1, *run.psi2);
    // 21 significant digits are enough to read an 80-bit long double back exactly.
    std::printf("EstMean %.21Lg\nEstSigma %.21Lg\nEstJND %.21Lg\nEstCrtrn %.21Lg\n", est.EstMean,
                est.EstSigma, est.EstJND, est.EstCrtrn);
    // Puts the estimates out before the file is written, so they come ahead of any write error on
    // stderr.
    std::fflush(stdout);
    if (!o.resultsFile.empty()) {
        const QByteArray content = psi::FormatResultsFile(psi::seriesRecords(*run.psi1),
                                                          psi::seriesRecords(*run.psi2), QLocale());
        QString error;
        if (!psi::WriteResultsFile(QString::fromStdString(o.resultsFile), content, &error)) {
            std::fprintf(stderr, "psi3-simulate: %s\n", error.toLocal8Bit().constData());
            return 1;
        }
    }
    return 0;
}

// One row of the study table from the estimates of all runs, summed in run
// order so the table does not depend on how the runs were spread over cores.
void printRow(const char* name, psi::Real truth, const std::vector<psi::Real>& values)
{
    // The spread divides by n - 1, the RMSE by n. For a truth of 200 and the estimates 199 and
    // 203, the mean is 201, the bias 1, the sd sqrt(8 / 1) = 2.8284 and the RMSE sqrt(10 / 2) =
    // 2.2361.
    const auto n = static_cast<psi::Real>(values.size());
    psi::Real sum = 0, sq = 0;
    for (psi::Real v : values)
        sum += v;
    const psi::Real mean = sum / n;
    for (psi::Real v : values)
        sq += (v - mean) * (v - mean);
    psi::Real mse = 0;
    for (psi::Real v : values)
        mse += (v - truth) * (v - truth);
    // A single run has no spread; the test avoids dividing 0 by 0.
    const psi::Real sd = values.size() > 1 ? sqrtl(sq / (n - 1)) : 0.0L;
    std::printf("%-10s %12.4Lf %12.4Lf %12.4Lf %12.4Lf %12.4Lf\n", name, truth, mean, mean - truth, sd,
                sqrtl(mse / n));
}

int study(const Options& o)
{
    // Called once on this thread, so it has finished before any worker starts a simulation.
    psi::EnsurePFPsi();
    const std::size_t runs = o.runs;
    // Sized in advance: each run writes only its own slot, so the workers need no lock here and
    // the results stand in seed order.
    std::vector<psi::TFinalEstimates> results(runs);
    std::atomic<std::size_t> next{0}, done{0};
    std::atomic<bool> failed{false};
    std::string failure;
    std::mutex failureLock;

    auto worker = [&] {
        // next++ hands each index to exactly one worker. A worker leaves when its index is past
        // the end or when a run has failed; runs already under way are finished.
        for (std::size_t r; (r = next++) < runs && !failed;) {
            try {
                // The seed depends on the run's index, not on the thread: seed 5 with 3 runs uses
                // 5, 6 and 7. The empty callback leaves out the trial lines.
                const psi::SimulationResult run = psi::RunSimulation(o.obs, o.seed + r, {}, false);
                results[r] = psi::ComputeFinalEstimates(*run.psi1, *run.psi2);
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> lock(failureLock);
                failure = "seed " + std::to_string(o.seed + r) + ": " + e.what();
                failed = true;
            }
            ++done;
        }
    };
    // hardware_concurrency may return 0 when the number is unknown; at least one worker must run.
    const unsigned cores = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned c = 0; c < cores; ++c)
        pool.emplace_back(worker);

    const bool bar = isatty(STDERR_FILENO);
    // The test of failed is needed: after a failure the workers stop taking runs, and done might
    // never reach runs.
    while (bar && done < runs && !failed) {
        const std::size_t d = done;
        // Multiplied before dividing, as integers: 250 of 1000 runs fill 10 of the 40 places.
        const int filled = static_cast<int>(40 * d / runs);
        std::fprintf(stderr, "\r[%-40s] %zu/%zu", std::string(std::size_t(filled), '#').c_str(), d, runs);
        std::fflush(stderr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Results and failure are read without a lock from here on, which is right only because all
    // workers have ended.
    for (std::thread& t : pool)
        t.join();
    // Blanks the progress line, which takes at most 58 characters (1000000/1000000).
    if (bar)
        std::fprintf(stderr, "\r%60s\r", "");
    // No table after a failure, since some slots may never have been filled.
    if (failed) {
        std::fprintf(stderr, "psi3-simulate: %s\n", failure.c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::vector<psi::Real> mean, sigma, jnd, crtrn;
    for (const psi::TFinalEstimates& e : results) {
        mean.push_back(e.EstMean);
        sigma.push_back(e.EstSigma);
        jnd.push_back(e.EstJND);
        crtrn.push_back(e.EstCrtrn);
    }
    std::printf("runs %zu seeds %llu..%llu\n", runs, static_cast<unsigned long long>(o.seed),
                static_cast<unsigned long long>(o.seed + runs - 1));
    std::printf("%-10s %12s %12s %12s %12s %12s\n", "parameter", "true", "mean", "bias", "sd", "rmse");
    printRow("Mean", o.obs.mean, mean);
    printRow("Sigma", o.obs.sigma, sigma);
    // The true JND is no option of its own but follows from sigma: 4 gives 2.69796.
    printRow("JND", 0.67449L * o.obs.sigma, jnd);
    printRow("Criterion", o.obs.crtrn, crtrn);
    // The time varies between runs, so it goes to stderr and leaves the table on stdout
    // repeatable.
    std::fprintf(stderr, "%zu runs in %.1f s on %u threads\n", runs, seconds, cores);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const Options o = parseOptions(argc, argv);
    try {
        return o.runs ? study(o) : singleRun(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "psi3-simulate: %s\n", e.what());
        return 1;
    }
}
