#pragma once
// The export of finished runs' trial data files to a BIDS dataset
// (psi3-analyze --bids ROOT).  No Qt.
//
// Each run becomes a behavioural run of the task "linelength":
//
//   ROOT/dataset_description.json, README, participants.tsv, participants.json
//   ROOT/sub-<p>/[ses-<s>/]sub-<p>[_ses-<s>]_scans.tsv   (acq_time of each run)
//   ROOT/sub-<p>/[ses-<s>/]beh/sub-<p>[_ses-<s>]_task-linelength_run-<n>_beh.tsv
//                                                   ... _run-<n>_beh.json
//
// and its analysis a derivative of the dataset:
//
//   ROOT/derivatives/psi3/dataset_description.json
//   ROOT/derivatives/psi3/sub-<p>/[ses-<s>/]beh/..._run-<n>_estimates.tsv, .json
//                                               ..._run-<n>_report.pdf
//
// Runs are always numbered (run-1 also when it is the only one), so a file
// once exported keeps its name when later runs of the same participant and
// session join it.  A run is known by the start time in its _beh.json:
// exporting the same data file again changes nothing.  What a run already
// in the dataset lacks (its scans.tsv row, its derivative files, its
// participant's row) is added.
//
// Everything is checked before anything is written: a refused export leaves
// the dataset as it was, byte for byte.  The new files are written in a
// temporary folder inside ROOT (or beside ROOT when it does not exist yet)
// and then renamed into place; when a write fails, what was renamed in goes
// back, so the dataset is as it was then too (but for a file replaced on a
// file system that cannot exchange two names).  Neither ROOT nor anything
// inside it is followed when it is a symbolic link.
//
// An export holds the dataset alone (an advisory lock, see openDataset in
// bids.cpp): exports into one ROOT at the same time run one after the
// other, so none loses another's participants.tsv rows.  A run already in
// the dataset whose participant has no row there gets it back.
#include "analysis/analysis.h"
#include "formats/finishedrun.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace psi::bids {

// What the export could not do.  status: 2 bad input (nothing was written),
// 1 a write failed.  Each message reads "FILE: reason".
class ExportError : public std::runtime_error {
public:
    ExportError(int status, std::vector<std::string> messages);
    int status() const { return status_; }
    const std::vector<std::string>& messages() const { return messages_; }

private:
    int status_;
    std::vector<std::string> messages_;
};

struct Options {
    std::string root;
    std::vector<std::string> authors;  // Authors of dataset_description.json
    std::string participant;           // for runs recorded without a label
                                       // (LabelProblem of formats/datafile.h)
    std::string license;               // License of dataset_description.json
    // A table of the participants (tab-separated, a participant_id column
    // of sub-<label>), whose other columns go into participants.tsv; a
    // FILE.json beside it may describe them.  Empty: none.
    std::string participantsFile;
    // The PDF report of one run for the derivative (this library draws
    // nothing), given the run's label in the dataset (RunLabels); the same
    // run must give the same bytes.  Unset, or an empty result: no report.
    std::function<std::string(const FinishedRun&, const RunAnalysis&, const std::string& label)> report;
    // Told of what the export found and removed: the temporary folder of an
    // export that was killed before it could remove it.  Unset: silent.
    std::function<void(const std::string&)> notice;
};

// "A; B" -> {"A", "B"}: split at ';', spaces around each name dropped,
// empty names left out.
std::vector<std::string> SplitAuthors(std::string_view text);

// What numbers a run in the dataset.
struct RunKey {
    std::string participant, session;  // the labels (participant not empty)
    std::string started;               // the start time the session records
    std::string file;                  // as given
};
// The label each run gets from an export of these runs into a new dataset,
// "sub-<p>[_ses-<s>]_run-<n>": runs of one participant and session numbered
// in the order they were recorded (start time, then file), one number per
// start time.  The export numbers runs with the same rule.
std::vector<std::string> RunLabels(const std::vector<RunKey>& runs);

// One data file and where it went: `target` is the _beh.tsv's path inside
// ROOT; `added` is false when the run was there already.
struct Exported {
    std::string file;
    std::string target;
    bool added = false;
};

// Exports the trial data files (each with its .session beside it).  Throws
// ExportError; with status 2 nothing was written.
std::vector<Exported> Export(const std::vector<std::string>& files, const Options& options);

} // namespace psi::bids
