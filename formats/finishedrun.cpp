#include "formats/finishedrun.h"

#include "formats/resultsreader.h"
#include "formats/readfile.h"
#include "formats/sidecar.h"
#include "io/smallfile.h"

#include <optional>

namespace psi {

RecordedRun ReadRecordedRun(const std::string& path, bool trialData)
{
    RecordedRun r;
    if (!trialData) {
        r.noArcmin = "results files do not record the display";
        return r;
    }
    const std::optional<std::string> sessionPath = SessionPathOf(path);
    if (!sessionPath) {
        r.noArcmin = "the file's name does not end in .csv, so its session file is not found";
        return r;
    }
    std::optional<StoredSessionInfo> info;
    try {
        info = ParseSessionFile(ReadSmallFile(*sessionPath), *sessionPath);
    } catch (const DataFileError&) {
    }
    bool found = false;
    try {
        const std::string jsonPath = JsonPathOf(*sessionPath);
        const JsonSidecar sidecar = ParseJsonSidecar(ReadSmallFile(jsonPath), jsonPath);
        r.participant = sidecar.participant;
        r.session = sidecar.session;
        r.geometry = sidecar.geometry;
        found = true;
    } catch (const DataFileError&) {
        if (info) {
            r.participant = info->participant;
            r.session = info->session;
            r.geometry = info->geometry;
            found = true;
        }
    }
    if (info) {
        r.started = info->started;
        r.simulated = info->simulated.has_value();
    }
    const DisplayGeometry& g = r.geometry;
    if (!found)
        r.noArcmin = "no column description (.json) or session file beside it can be read";
    else if (g.widthPx <= 0)
        r.noArcmin = "the screen size in pixels is not recorded";
    else if (g.widthMm <= 0)
        r.noArcmin = "the screen width is unknown";
    else if (g.viewingDistanceCm <= 0)
        r.noArcmin = "the viewing distance is not recorded";
    return r;
}

bool IsTrialDataFile(const std::string& path)
{
    const std::optional<std::string> head = ReadFileHead(path, 256);
    return head && head->substr(0, head->find('\n')).find(',') != std::string::npos;
}

FinishedRun ReadFinishedRun(const std::string& path)
{
    FinishedRun run;
    run.path = path;
    run.trialData = IsTrialDataFile(path);
    if (run.trialData) {
        const TrialData trials = ParseTrialData(ReadSmallFile(path), path);
        RecordsOfCompleteData(trials, path, run.series1, run.series2);
    } else {
        const ResultsFileData data = ReadResultsFile(path);
        run.series1 = data.series1;
        run.series2 = data.series2;
    }
    run.recorded = ReadRecordedRun(path, run.trialData);
    return run;
}

FinishedRun ReadFinishedSession(const std::string& path)
{
    const std::optional<std::string> sessionPath = SessionPathOf(path);
    if (!sessionPath)
        throw DataFileError(path + ": not a trial data file (its name does not end in .csv)");
    FinishedRun run;
    run.path = path;
    run.trialData = true;
    const std::string text = ReadSmallFile(path);
    RecordsOfCompleteData(ParseTrialData(text, path), path, run.series1, run.series2);  // 80 answers
    run.session = ParseSessionFile(ReadSmallFile(*sessionPath), *sessionPath);
    run.rows = ParseTrialData(text, path, &run.session.order);
    run.recorded = ReadRecordedRun(path, true);
    return run;
}

} // namespace psi
