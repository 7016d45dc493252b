#pragma once
// One run of the export: read from its data file and session file, with
// where it goes in the dataset and its _beh.tsv.
#include "bids/bids.h"
#include "formats/finishedrun.h"

#include <string>

namespace psi::bids::detail {

struct Run {
    std::string file;  // as given
    std::string participant;
    std::string session;
    FinishedRun finished;
    StoredSessionInfo info;
    TrialData data;
    std::string folder;  // sub-<p>[/ses-<s>]/beh
    std::string stem;    // sub-<p>[_ses-<s>]_task-linelength
    int number = 0;      // run-<n>, once placed
    std::string scans;   // its session's (or participant's) scans.tsv
    std::string tsv;
};

std::string behTsv(const TrialData& data, const Design& design, bool withSeconds = true);
std::string subjectStem(const std::string& participant, const std::string& session);
Run loadRun(const std::string& path, const Options& options);

} // namespace psi::bids::detail
