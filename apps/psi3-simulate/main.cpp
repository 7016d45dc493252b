// psi3-simulate: the two-series experiment against a simulated observer,
// without windows.  One run prints each trial and the final estimates;
// --runs N repeats it over N seeds on all cores and prints a table of bias
// and spread of the estimates and of how often their credible intervals hold
// the truth (optionally one CSV row per run, written as the runs finish);
// --summarize prints the same table from such CSV files, so a study split
// over several machines gives the table of one; --results FILE writes the
// run's results file with the program's own writer.  --lapse lets the
// observer press a random button now and then.  Here the usage text and one
// call per action; the options and what is printed are apps/cli/simulate.h's.
#include "apps/cli/simulate.h"
#include "io/safewrite.h"

#include <csignal>
#include <string>

namespace {

const char* const kUsage =
    "Usage: psi3-simulate [--procedure FILE] [--mean M] [--sigma S] [--criterion C] [--lapse P] [--seed N]\n"
    "                     [--results FILE | --runs N [--threads T] [--csv FILE] [--level L]]\n"
    "                     [--trial-data DIR [--session LABEL] [--screen-width-px N]\n"
    "                      [--screen-width-mm W] [--viewing-distance-cm D]]\n"
    "       psi3-simulate --summarize RUNS.csv...\n"
    "\n"
    "Runs the two interleaved series of 40 trials against a simulated observer\n"
    "with true parameters M, S, C in pixels (off-grid values allowed; defaults\n"
    "200, 4, 3) and prints each trial and the final estimates.  M lies within\n"
    "-1e6..1e6, S within 1e-6..1e6 and C within 0..1e6.  The same seed N\n"
    "(default 1) gives the same run.  With --lapse P (0 <= P < 1, default 0)\n"
    "the observer presses one of the three buttons at random on a share P of\n"
    "the trials, which the engine does not model.\n"
    "\n"
    "  --procedure FILE  run the procedure of FILE (a psi3 procedure file)\n"
    "                  instead of the default experiment: its grid, its\n"
    "                  comparisons, its trials and its stopping rule (the\n"
    "                  observer's M, S and C are then in the procedure's unit;\n"
    "                  its seed is not used: --seed gives the runs' seeds).\n"
    "                  With a stopping rule a run may end early; one run then\n"
    "                  says after how many trials and why, and --runs adds the\n"
    "                  trials used (mean, SD, min, max) to its table.  --results\n"
    "                  and --trial-data are for the default's series, stimuli\n"
    "                  and grid only\n"
    "  --results FILE  also write the run's results file, as the program does\n"
    "  --runs N        run N experiments, with the seeds N, N+1, ..., N+runs-1\n"
    "                  of --seed, and print, for Mean, Sigma, JND and Criterion,\n"
    "                  the true value, the mean estimate, bias, standard\n"
    "                  deviation, RMSE and coverage: the percentage of runs\n"
    "                  whose credible interval holds the true value\n"
    "  --level L       with --runs: level of the intervals, within 0.5..0.999\n"
    "                  (default 0.95)\n"
    "  --threads T     with --runs: worker threads (default: one per core); the\n"
    "                  table is the same for any number\n"
    "  --csv FILE      with --runs: write one CSV row per run (seed, true values,\n"
    "                  the four estimates, lapse rate, level, the SD and\n"
    "                  interval of each estimate) as the runs finish, to a\n"
    "                  temporary file that becomes FILE when the study is done\n"
    "  --trial-data DIR  also write each run as the program writes a\n"
    "                    finished session: trial data file, session file and\n"
    "                    column description in the folder DIR (which must\n"
    "                    exist), with the participant label sim and the seed\n"
    "                    (sim42) and the true observer; response_ms is 0,\n"
    "                    standard_ms and comparison_ms 2000, answer n comes\n"
    "                    n*6 s after the start\n"
    "  --session LABEL  with --trial-data: the session label (letters, digits)\n"
    "  --screen-width-px N  with --trial-data: the screen's width in pixels\n"
    "  --screen-width-mm W  with --trial-data: the screen's width in millimetres\n"
    "  --viewing-distance-cm D  with --trial-data: the viewing distance in\n"
    "                           centimetres; each of the three within\n"
    "                           1..100000, and without all three the visual\n"
    "                           angle is unknown and x_arcmin stays empty\n"
    "  --summarize     print the table of --runs from the CSV files of one or\n"
    "                  more studies of the same observer; each seed may appear\n"
    "                  only once\n";

} // namespace

int main(int argc, char** argv)
{
    // A write beyond the file size limit fails with a message instead of
    // ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    // Stopped by a signal, the program leaves no temporary file behind (an
    // interrupted study's CSV).
    psi::RemoveTemporariesOnSignal();
    using Action = psi::cli::SimulateOptions::Action;
    try {
        const psi::cli::SimulateOptions options = psi::cli::ParseSimulateOptions(argc, argv);
        if (options.action == Action::Help)
            return psi::cli::PrintText("psi3-simulate", kUsage);
        if (options.action == Action::Version)
            return psi::cli::PrintText("psi3-simulate", options.version);
        return psi::cli::Simulate(options);
    } catch (const psi::cli::Refusal& refusal) {
        return psi::cli::Report("psi3-simulate", refusal);
    }
}
