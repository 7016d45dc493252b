#include "formats/finishedrun.h"

#include "formats/resultsreader.h"
#include "formats/readfile.h"
#include "formats/sidecar.h"
#include "formats/text.h"
#include "io/smallfile.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace psi {

namespace {

// The files beside a trial data file, as far as they can be read.
struct Beside {
    std::optional<std::string> sessionPath;
    std::optional<StoredSessionInfo> session;
    std::string sessionError;  // why the session file cannot be read
    std::string jsonPath;
    std::optional<JsonSidecar> json;
    std::string jsonError;  // why the column description cannot be read
};

Beside readBeside(const std::string& path)
{
    Beside b;
    b.sessionPath = SessionPathOf(path);
    if (!b.sessionPath)
        return b;
    try {
        b.session = ParseSessionFile(ReadSmallFile(*b.sessionPath), *b.sessionPath);
    } catch (const DataFileError& e) {
        b.sessionError = e.what();
    }
    b.jsonPath = JsonPathOf(*b.sessionPath);
    try {
        b.json = ParseJsonSidecar(ReadSmallFile(b.jsonPath), b.jsonPath);
    } catch (const DataFileError& e) {
        b.jsonError = e.what();
    }
    return b;
}

RecordedRun recordedFrom(const Beside& b)
{
    RecordedRun r;
    if (!b.sessionPath) {
        r.noArcmin = "the file's name does not end in .csv, so its session file is not found";
        return r;
    }
    // The column description first: a lab corrects the display there.
    if (b.json) {
        r.participant = b.json->participant;
        r.session = b.json->session;
        r.geometry = b.json->geometry;
    } else if (b.session) {
        r.participant = b.session->participant;
        r.session = b.session->session;
        r.geometry = b.session->geometry;
    }
    if (b.session) {
        r.started = b.session->started;
        r.simulated = b.session->simulated.has_value();
        r.procedure = b.session->procedure.name;
        r.procedureSha256 = b.session->procedureSha256;
    }
    const DisplayGeometry& g = r.geometry;
    if (!b.json && !b.session)
        r.noArcmin = "no column description (.json) or session file beside it can be read";
    else if (g.widthPx <= 0)
        r.noArcmin = "the screen size in pixels is not recorded";
    else if (g.widthMm <= 0)
        r.noArcmin = "the screen width is unknown";
    else if (g.viewingDistanceCm <= 0)
        r.noArcmin = "the viewing distance is not recorded";
    return r;
}

// Files of earlier versions were named a moment after their start time
// was taken; a file beside the data that started at another time is
// another run's.
constexpr long long kNameLagSeconds = 60;

[[noreturn]] void notThisRun(const std::string& file, const std::string& dataPath, const std::string& why)
{
    throw DataFileError(file + ": does not belong to " + dataPath + ": " + why);
}

void checkStart(const std::string& file, const std::string& started, const std::string& dataPath)
{
    const std::optional<std::string> named = FileStampOfName(dataPath);
    if (!named || started.empty())
        return;  // a renamed file, or no start time: nothing to compare
    const std::optional<std::string> stamp = FileStampOfTime(started);
    const std::optional<long long> from = stamp ? FileStampSeconds(*stamp) : std::nullopt;
    const std::optional<long long> to = FileStampSeconds(*named);
    const long long lag = from && to ? *to - *from : -1;
    if (lag < 0 || lag > kNameLagSeconds)
        notThisRun(file, dataPath, "it records the start time " + started + ", the data file's name "
                                       + named->substr(0, 8) + "-" + named->substr(9));
}

void checkOrder(const std::string& file, const SeriesOrderArray& order, const TrialData& data,
                const std::string& dataPath)
{
    for (const TrialRow& row : data.rows) {
        const AnsweredTrial& a = row.answer;
        if (std::size_t(a.trial) >= order.size())
            notThisRun(file, dataPath, "its series order has " + std::to_string(order.size() - 1) + " trials, the data file more");
        if (order[std::size_t(a.trial)] != a.series)
            notThisRun(file, dataPath, "its series order puts trial " + std::to_string(a.trial) + " in series "
                                           + std::to_string(order[std::size_t(a.trial)]) + ", the data file in series "
                                           + std::to_string(a.series));
    }
}

// The columns of the data file's header.
std::vector<std::string> headerColumns(const TrialData& data)
{
    std::vector<std::string> columns;
    for (const std::string_view c : SplitFields(data.header(), ','))
        columns.emplace_back(c);
    return columns;
}

// What the session file and the column description say about the run
// agrees with the data file; throws DataFileError naming the file that
// does not.
void checkBeside(const Beside& b, const TrialData& data, const std::string& path)
{
    if (b.session) {
        checkOrder(*b.sessionPath, b.session->order, data, path);
        checkStart(*b.sessionPath, b.session->started, path);
    }
    if (b.json) {
        const JsonSidecar& j = *b.json;
        if (j.order)
            checkOrder(b.jsonPath, *j.order, data, path);
        checkStart(b.jsonPath, j.started, path);
        if (!j.columns.empty() && j.columns != headerColumns(data))
            notThisRun(b.jsonPath, path, "the columns it describes are not the data file's header");
        if (b.session && !j.started.empty() && j.started != b.session->started)
            notThisRun(b.jsonPath, path, "it records the start time " + j.started + ", the session file "
                                             + b.session->started);
        // Two runs may share their series order and start second: the
        // labels and the procedure tell them apart.
        if (b.session && (j.participant != b.session->participant || j.session != b.session->session))
            notThisRun(b.jsonPath, path, "it records the participant \"" + j.participant + "\" and session \""
                                             + j.session + "\", the session file \"" + b.session->participant
                                             + "\" and \"" + b.session->session + "\"");
        if (b.session && !j.procedureSha256.empty() && !b.session->procedureSha256.empty()
            && j.procedureSha256 != b.session->procedureSha256)
            notThisRun(b.jsonPath, path, "the procedure it records (SHA-256 " + j.procedureSha256.substr(0, 12)
                                             + "...) is not the session file's (" + b.session->procedureSha256.substr(0, 12)
                                             + "...)");
    }
}

// The data file's rows are not all there: say which are missing when the
// session file records it.
void checkRowsMissing(const Beside& b, const TrialData& data, const std::string& path, int trials)
{
    if (!b.session || b.session->rowsMissing.empty() || data.rows.size() >= std::size_t(trials))
        return;
    const StoredSessionInfo& s = *b.session;
    std::string what = path + ": the rows of trials " + TrialRanges(s.rowsMissing)
        + " could not be written during the session";
    if (!s.rowsMissingReason.empty())
        what += " (" + s.rowsMissingReason + ")";
    what += s.resultsFile.empty() ? "; the results file saved at the end holds every answer"
                                  : "; the results file " + s.resultsFile + " holds every answer";
    throw DataFileError(what);
}

// The procedure the run ran, from whichever file beside it is intact: the
// session file names it by name and hash, the column description holds it
// whole with its hash.  Both are checked against each other when both can
// be read; either alone must hold a procedure whose hash is the one recorded
// with it.  Files of earlier versions record none and ran the default.  The
// default is never assumed for a run whose procedure cannot be known:
// refused, naming both files and why neither will do.  What was done
// without the session file is said in `notes`.
Procedure procedureOf(const Beside& b, const std::string& path, const Procedure* analyseUnder,
                      std::vector<std::string>& notes)
{
    const std::string defaultHash = ProcedureSha256(Procedure{});
    if (b.session) {
        const StoredSessionInfo& s = *b.session;
        // Earlier versions wrote no procedure: they ran the default.
        const bool recorded = !s.procedureSha256.empty();
        const std::string& hash = recorded ? s.procedureSha256 : defaultHash;
        const std::string& name = s.procedure.name;
        Procedure p;
        if (hash != defaultHash) {
            if (!b.json || !b.json->procedure)
                throw DataFileError(path + ": the procedure \"" + name + "\" it ran is in its column description "
                                    + b.jsonPath + ", which cannot be read"
                                    + (b.jsonError.empty() ? std::string() : " (" + b.jsonError + ")"));
            if (ProcedureSha256(*b.json->procedure) != hash)
                notThisRun(b.jsonPath, path, "the procedure it holds is not the one the session file names (its SHA-256 differs)");
            p = *b.json->procedure;
        }
        // The name is part of what the hash covers: a session file whose
        // name is not its procedure's has been edited.
        if (!recorded && name != p.name)
            throw DataFileError(*b.sessionPath + ": names the procedure \"" + name + "\" without its SHA-256");
        if (recorded && name != p.name)
            throw DataFileError(*b.sessionPath + ": names the procedure \"" + name + "\", but the procedure of SHA-256 "
                                + hash.substr(0, 12) + "... it records is \"" + p.name + "\"");
        return p;
    }
    const std::string sessionWhy = !b.sessionPath      ? "its name does not end in .csv, so it is not found"
                                   : b.sessionError.empty() ? *b.sessionPath + ": missing or cannot be read"
                                                            : b.sessionError;
    if (!b.json) {
        const std::string why = !b.sessionPath
            ? "its session file and column description are not found (its name does not end in .csv)"
            : "neither its session file nor its column description can be read (" + sessionWhy + "; "
                + (b.jsonError.empty() ? b.jsonPath + ": missing or cannot be read" : b.jsonError) + ")";
        if (!analyseUnder)
            throw DataFileError(path + ": the procedure it ran cannot be known: " + why
                                + "; give it with --procedure FILE (the default is procedures/default.json)");
        // psi3-analyze --procedure: the experimenter says what it ran.
        notes.push_back(path + ": " + why + "; it is read as a run of the procedure \"" + analyseUnder->name
                        + "\" given with --procedure");
        return *analyseUnder;
    }
    const JsonSidecar& j = *b.json;
    if (!j.procedure) {
        // A column description of an earlier version: the default's run.
        notes.push_back(path + ": its session file cannot be read (" + sessionWhy + "); its column description "
                        + b.jsonPath + " records no procedure, so it is read as the default procedure's run, as the "
                        "files of earlier versions are");
        return Procedure{};
    }
    if (ProcedureSha256(*j.procedure) != j.procedureSha256)
        throw DataFileError(path + ": the procedure it ran cannot be known: its session file cannot be read ("
                            + sessionWhy + ") and the procedure in its column description " + b.jsonPath
                            + " does not match the SHA-256 recorded with it");
    notes.push_back(path + ": its session file cannot be read (" + sessionWhy + "); the procedure \""
                    + j.procedure->name + "\" is taken from its column description " + b.jsonPath);
    return *j.procedure;
}

} // namespace

RecordedRun ReadRecordedRun(const std::string& path, bool trialData)
{
    if (!trialData) {
        RecordedRun r;
        r.noArcmin = "results files do not record the display";
        return r;
    }
    return recordedFrom(readBeside(path));
}

bool IsTrialDataFile(const std::string& path)
{
    const std::optional<std::string> head = ReadFileHead(path, 256);
    return head && head->substr(0, head->find('\n')).find(',') != std::string::npos;
}

std::string FinishedRun::unfinishedLabel() const
{
    return unfinished() ? "unfinished: " + std::to_string(answered) + " of " + std::to_string(planned) + " answers"
                        : std::string();
}

namespace {

const char* unitName(Procedure::Unit u) { return u == Procedure::Unit::Arcmin ? "arcmin" : "pixels"; }

} // namespace

Design FinishedRun::design() const
{
    Design d = DesignOf(procedure);
    if (model) {
        const Design m = DesignOf(*model);
        d.mean = m.mean;
        d.sigma = m.sigma;
        d.crtrn = m.crtrn;
        d.lapse = m.lapse;
        d.lapses = m.lapses;
    }
    return d;
}

FinishedRun ReadFinishedRun(const std::string& path, bool needSession, bool partial, const Procedure* analyseUnder)
{
    FinishedRun run;
    run.path = path;
    if (needSession && !SessionPathOf(path))
        throw DataFileError(path + ": not a trial data file (its name does not end in .csv)");
    // Only trial data has a session file: what else is given must read as such.
    run.trialData = needSession || IsTrialDataFile(path);
    if (!run.trialData) {
        if (analyseUnder)
            run.procedure = *analyseUnder;
        const ResultsFileData data = ReadResultsFile(path, DesignOf(run.procedure));
        run.series1.assign(data.series1.begin(), data.series1.end());
        run.series2.assign(data.series2.begin(), data.series2.end());
        run.answered = run.planned = static_cast<int>(run.series1.size() + run.series2.size());
        run.recorded = ReadRecordedRun(path, false);
        return run;
    }
    const std::string text = ReadSmallFile(path);
    // A file that is not trial data at all is refused as such, before
    // anything is asked of the files beside it.
    if (std::string_view head(text); !IsTrialDataHeader(head.substr(0, std::min(head.find('\n'), head.find('\r')))))
        ParseTrialData(text, path);
    const Beside beside = readBeside(path);
    run.procedure = procedureOf(beside, path, analyseUnder, run.notes);
    const Design design = run.design();
    // With its session file, each row must show what its procedure and the
    // recorded display drew.
    std::optional<SessionStimuli> stimuli;
    if (beside.session) {
        StoredSessionInfo info = *beside.session;
        info.procedure = run.procedure;
        try {
            if (run.procedure.positionJitterPx > 0 && !info.jitterSeed)
                throw StimulusError("\"jitter_seed\" is missing (its procedure shifts the lines)");
            stimuli = StimuliOf(info.procedure, info.geometry, info.jitterSeed.value_or(0));
        } catch (const StimulusError& e) {
            throw DataFileError(*beside.sessionPath + ": " + e.what());
        }
    }
    run.rows = ParseTrialData(text, path, nullptr, &design, stimuli ? &*stimuli : nullptr);
    if (needSession && !beside.session)
        throw DataFileError(beside.sessionError.empty() ? *beside.sessionPath + ": cannot be read"
                                                        : beside.sessionError);
    checkBeside(beside, run.rows, path);
    // A stopping rule may have ended it before the procedure's last trial.
    const int trials = beside.session && beside.session->trialsRun > 0 ? beside.session->trialsRun : design.trials();
    checkRowsMissing(beside, run.rows, path, trials);
    const int rows = static_cast<int>(run.rows.rows.size());
    const bool unfinished = partial && rows >= 1 && rows < trials;
    RecordsOfCompleteData(run.rows, path, run.series1, run.series2, unfinished ? rows : trials);
    run.answered = rows;
    run.planned = unfinished ? trials : rows;
    if (beside.session)
        run.session = *beside.session;
    run.recorded = recordedFrom(beside);
    // The procedure as checked, not only as the session file names it.
    if (!run.recorded.procedure.empty() || (beside.json && beside.json->procedure)) {
        run.recorded.procedure = run.procedure.name;
        run.recorded.procedureSha256 = ProcedureSha256(run.procedure);
    }
    if (analyseUnder && ProcedureSha256(*analyseUnder) != ProcedureSha256(run.procedure)) {
        // Its grid must be in the unit of the run's lengths.
        if (analyseUnder->unit != run.procedure.unit)
            throw DataFileError(path + ": its lengths are in " + unitName(run.procedure.unit) + ", the grid of \""
                                + analyseUnder->name + "\" in " + unitName(analyseUnder->unit));
        run.model = *analyseUnder;
    }
    return run;
}

FinishedRun ReadFinishedSession(const std::string& path)
{
    return ReadFinishedRun(path, true);
}

} // namespace psi
