// psi3-analyze: the final estimates of finished runs, from their results
// files or trial data files.  Here the usage text and one call per action;
// the options and what is printed are apps/cli/analyze.h's, the reading
// formats/finishedrun.h's, the analysis analysis/'s, the pictures
// pictures/pictures.h's and the export bids/'s.
#include "apps/cli/analyze.h"
#include "io/safewrite.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Turns one command line into one action and hands that action's result back as the exit status.
// The arguments are parsed once into a constant options object, its action field selects a single
// call, and a refusal thrown anywhere on that path ends in one handler. Signal handling is set up
// before any of this. The usage text is typed by hand and not built from the options, so limits
// stated in it must be changed together with the code: 0.5..0.999 for --level repeats kMinLevel
// and kMaxLevel of apps/cli/spread.h.
const char* const kUsage =
    "Usage: psi3-analyze [--csv | --trials] [--level L] [--plot OUT.png]\n"
    "                    [--report OUT.pdf] [--partial] [--procedure FILE] FILE...\n"
    "  or:  psi3-analyze --bids ROOT [--authors \"A; B\"] [--license ID]\n"
    "                    [--participant LABEL] [--participants FILE.tsv] DATAFILE...\n"
    "\n"
    "Reads results files written by psi3 (or psi3-simulate --results), or the\n"
    "trial data files (.csv) of finished experiments, and prints\n"
    "for each the final estimates over both series: the lines EstMean, EstSigma,\n"
    "EstJND and EstCrtrn with 21 significant digits, then the three text lines\n"
    "of the summary plot, then the level and, for each of the four, the\n"
    "posterior SD and the credible interval: EstMean_sd, EstMean_lo, EstMean_hi\n"
    "and so on.  With several files each block starts with\n"
    "'==> FILE <=='.  A file that cannot be read or is not exactly in the\n"
    "program's format is reported on stderr as FILE:LINE: what is wrong, the\n"
    "other files are still analysed, and the exit status is 2.  For a trial\n"
    "data file whose column description (.json) or session file beside it\n"
    "records the display (screen width in pixels and millimetres, viewing\n"
    "distance), the lines EstMean_arcmin, EstSigma_arcmin, EstJND_arcmin and\n"
    "EstCrtrn_arcmin follow: the estimates in minutes of arc.  Otherwise a\n"
    "line on stderr says why there are none.  The session file and column\n"
    "description beside a trial data file must be its own (its series order,\n"
    "its start time, its columns): one of another run is refused, with the\n"
    "file and the reason.  Rows the session file records as never written\n"
    "(a full disk) are named; the results file holds their answers.\n"
    "\n"
    "  --csv           print instead a CSV table, one row per file: file,\n"
    "                  EstMean, EstSigma, EstJND, EstCrtrn, Level, then\n"
    "                  EstMean_sd, EstMean_lo, EstMean_hi, ... EstCrtrn_hi,\n"
    "                  then EstMean_arcmin ... EstCrtrn_arcmin (empty when the\n"
    "                  display is not known), and last (after Answers and\n"
    "                  Trials of --partial) each series' estimates alone,\n"
    "                  EstMean_s1 ... EstCrtrn_s1, EstMean_s2 ... EstCrtrn_s2,\n"
    "                  the Deviance at the estimates and its posterior-\n"
    "                  predictive p-value Deviance_p (1000 draws, fixed seed)\n"
    "  --level L       level of the equal-tailed credible intervals, within\n"
    "                  0.5..0.999 (default 0.95)\n"
    "  --partial       also analyse trial data files of unfinished runs (at\n"
    "                  least one answer): their text starts with the line\n"
    "                  'unfinished: 50 of 80 answers', their report page says\n"
    "                  so, and --csv gets the columns Answers and Trials\n"
    "                  for every file.  Without it an unfinished run is\n"
    "                  refused as not finished (status 2)\n"
    "  --procedure FILE  analyse each run under that procedure file's grid:\n"
    "                  a trial data file keeps its own comparisons and\n"
    "                  trials, a results file (which records no procedure)\n"
    "                  is read as that procedure's run.  The text of each\n"
    "                  run starts with 'analysed under the procedure NAME\n"
    "                  (SHA-256 HASH)', and --csv gets the columns Procedure\n"
    "                  and Procedure_SHA256\n"
    "  --trials        print instead a CSV table, one row per trial: file,\n"
    "                  series, record, ix, x_value, answer\n"
    "  --plot OUT.png  draw the summary plot of the (single) FILE as a PNG image;\n"
    "                  OUT.png is replaced only by a complete picture and must not\n"
    "                  be one of the files read\n"
    "  --report OUT.pdf write a PDF report, A4 landscape: for each FILE a page\n"
    "                  with the trial trace, the observed answers against the\n"
    "                  model, the marginal posteriors with their intervals,\n"
    "                  the table of estimates (both series and each alone)\n"
    "                  and the goodness of fit, and a page with the estimates\n"
    "                  after each trial and the joint posterior of Mean and\n"
    "                  Sigma; with several files summary pages comparing the\n"
    "                  runs, grouped by participant and session.  Written\n"
    "                  like --plot\n"
    "  --bids ROOT     instead write the trial data files (DATAFILE.csv with\n"
    "                  its .session) of finished runs into the BIDS dataset ROOT\n"
    "                  (created when missing): sub-P/[ses-S/]beh/*_run-N_beh.tsv\n"
    "                  and .json, the session's scans.tsv (acq_time),\n"
    "                  participants.tsv (with the column simulated: true for\n"
    "                  runs of psi3-simulate) and .json, dataset_description.json,\n"
    "                  and in derivatives/psi3/ each run's estimates (.tsv, .json)\n"
    "                  and report (.pdf, in a build that draws).\n"
    "                  A run exported before is left as it is; a file that is\n"
    "                  refused (status 2) leaves ROOT unchanged\n"
    "  --authors \"A; B\"  with --bids: the Authors of dataset_description.json\n"
    "  --license ID    with --bids: the License of dataset_description.json (an\n"
    "                  SPDX identifier such as CC0-1.0 or CC-BY-4.0)\n"
    "  --participant LABEL  with --bids: the participant of runs recorded\n"
    "                       without a participant label (letters and digits)\n"
    "  --participants FILE.tsv  with --bids: columns for participants.tsv, a\n"
    "                  tab-separated table with a header and a participant_id\n"
    "                  column (sub-LABEL); its values replace those in the\n"
    "                  dataset, participants it does not name get n/a, rows of\n"
    "                  participants not exported are left out.  FILE.json beside\n"
    "                  it may describe the columns for participants.json\n";

} // namespace

// Both signal calls come before the command line is read, so they are in force before any action
// can start writing. The only status main picks itself is the 1 at its end; others are passed
// through from the call that was made. The status 2 the usage text promises for a file that cannot
// be read therefore has to come from those calls, and changing it here is not possible.
int main(int argc, char** argv)
{
    // A write beyond the file size limit fails with a message instead of
    // ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    // Stopped by a signal, the program leaves no temporary file behind.
    psi::RemoveTemporariesOnSignal();
    using Action = psi::cli::AnalyzeOptions::Action;
    // The block covers the parsing and the action alike, so a refusal found late, while files are
    // being worked on, ends in the same handler as a wrong option.
    try {
        // Declared inside the try because the parsing itself may throw Refusal; in that case no
        // action is started. The object is const and outlives the call chosen below, so the
        // actions can take it by reference.
        const psi::cli::AnalyzeOptions options = psi::cli::ParseAnalyzeOptions(argc, argv);
        // Each case returns, so exactly one action runs per start. There is no default label: an
        // action added to the enum without a case here falls out of the switch to the return 1 at
        // the end.
        switch (options.action) {
        // The text carries its own final newline, so it is passed unchanged. The printing call's
        // result becomes the exit status instead of a fixed 0.
        case Action::Help: return psi::cli::PrintText("psi3-analyze", kUsage);
        // The newline is added here, so options.version must not end in one: "1.2" goes out as
        // "1.2\n". psi3-simulate differs, passing its version text on as it stands.
        case Action::Version: return psi::cli::PrintText("psi3-analyze", options.version + "\n");
        // argv[0] is the name the program was started by and may hold a path, such as
        // "./psi3-analyze", unlike the fixed name used for messages in this function.
        case Action::Bids: return psi::cli::ExportBids(options, argv[0]);
        // --csv, --trials, --plot and --report have no case of their own: they arrive here as one
        // action, and what is produced is settled from the other fields of options.
        case Action::Analyze: return psi::cli::AnalyzeFiles(options, argv[0]);
        }
    } catch (const psi::cli::Refusal& refusal) {
        // Only Refusal is turned into a message and a status here, so an error meant to end that
        // way must reach main as that type.
        return psi::cli::Report("psi3-analyze", refusal);
    }
    // Reached only when the action matched no case. Without this line main would end with an
    // implicit 0 and a start that did nothing would count as a success.
    return 1;
}
