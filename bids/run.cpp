#include "bids/run.h"

#include "bids/files.h"
#include "bids/tables.h"
#include "formats/datafile.h"
#include "formats/sidecar.h"
#include "formats/text.h"

#include <algorithm>

namespace psi::bids::detail {

// The _beh.tsv: the data file's columns and rows, tab-separated, "n/a" for
// an empty cell (an unknown x_arcmin), and beside response_ms the same time
// in seconds, response_time, as BIDS has it.  No cell holds a tab or comma.
// Without `withSeconds`: as earlier versions exported it.
std::string behTsv(const TrialData& data, const Design& design, bool withSeconds)
{
    std::vector<std::string> header = cellsOfCsv(data.withStimuli ? kTrialDataHeaderWithStimuli : kTrialDataHeader);
    const auto ms = std::find(header.begin(), header.end(), "response_ms") + 1;
    const auto at = ms - header.begin();
    if (withSeconds)
        header.insert(ms, "response_time");
    std::string tsv = tsvLine(header);
    for (const TrialRow& row : data.rows) {
        std::string line = FormatTrialRow(row, true, design);
        line.pop_back();  // its LF
        std::vector<std::string> cells = cellsOfCsv(line);
        // The file holds milliseconds with three decimals, so six give the
        // seconds exactly.
        if (withSeconds)
            cells.insert(cells.begin() + at, FixedReal(static_cast<long double>(row.responseMs) / 1000, 6));
        tsv += tsvLine(cells);
    }
    return tsv;
}

// "sub-<p>[_ses-<s>]"
std::string subjectStem(const std::string& participant, const std::string& session)
{
    return "sub-" + participant + (session.empty() ? "" : "_ses-" + session);
}

// Reads a finished run, or says why not.
Run loadRun(const std::string& path, const Options& options)
{
    Run run;
    run.finished = ReadFinishedSession(path);
    run.file = path;
    run.data = run.finished.rows;
    run.info = run.finished.session;
    // The session file names the procedure; the run holds it whole.
    run.info.procedure = run.finished.procedure;
    run.participant = run.info.participant;
    if (run.participant.empty())
        run.participant = options.participant;
    else if (!options.participant.empty() && options.participant != run.participant)
        throw DataFileError(path + ": recorded for participant \"" + run.participant + "\", not \""
                            + options.participant + "\" as --participant says");
    if (run.participant.empty())
        throw DataFileError(path + ": no participant label; give one with --participant");
    run.session = run.info.session;  // the session reader has checked both labels
    run.folder = "sub-" + run.participant + (run.session.empty() ? "" : "/ses-" + run.session) + "/beh";
    run.stem = subjectStem(run.participant, run.session) + "_task-" + std::string(kTaskName);
    run.scans = parentOf(run.folder) + "/" + run.stem.substr(0, run.stem.find("_task-")) + "_scans.tsv";
    run.tsv = behTsv(run.data, run.finished.design());
    return run;
}

} // namespace psi::bids::detail
