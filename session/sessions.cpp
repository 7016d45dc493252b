/*
 * Turns the sessions left unfinished in a data folder into a list the caller can ask about and
 * settle one by one. FindUnfinished scans the folder, drops sessions without answers, and hands
 * the rest over with their locks. The constructor derives a plain description of each, at the same
 * index. Settling an entry releases its stored data and lock but leaves the entry in place, so
 * indexes stay valid.
 */
#include "session/sessions.h"

#include "formats/datafile.h"
#include "formats/readfile.h"
#include "formats/text.h"

#include <stdexcept>

namespace psi {

struct UnfinishedSessions::Found {
    FoundSession scan;
    bool settled = false;  // kept or discarded: nothing more is done with it
};

namespace {

// An unreadable session returns early with just its paths and problem, so the counts keep their
// defaults.
UnfinishedSession describe(const FoundSession& scan)
{
    UnfinishedSession d;
    d.sessionPath = scan.sessionPath;
    d.dataPath = DataPathOf(scan.sessionPath);
    if (!scan.session) {
        d.readable = false;
        d.problem = scan.error;
        return d;
    }
    const StoredSession& s = *scan.session;
    d.participant = s.info.participant;
    d.sessionLabel = s.info.session;
    d.started = s.info.started;
    d.procedure = s.info.procedure.name;
    d.procedureSha256 = ProcedureSha256(s.info.procedure);
    d.answered = static_cast<int>(s.data.rows.size());
    // The upper limit: 2 series of 40 trials give 80, even if a stopping rule may end the run
    // sooner.
    d.trials = s.info.procedure.seriesCount * s.info.procedure.trialsPerSeries;
    // May replay all the answers when the procedure has a stopping rule and the file records no
    // count.
    d.endedByRule = TrialsRunOf(s);
    d.dataPath = s.dataPath;
    return d;
}

} // namespace

UnfinishedSessions::UnfinishedSessions(std::vector<Found> found, int heldElsewhere)
    : found_(std::move(found)), heldElsewhere_(heldElsewhere)
{
    described_.reserve(found_.size());
    for (const Found& f : found_)
        described_.push_back(describe(f.scan));
}

UnfinishedSessions::UnfinishedSessions(UnfinishedSessions&&) noexcept = default;
UnfinishedSessions& UnfinishedSessions::operator=(UnfinishedSessions&&) noexcept = default;
UnfinishedSessions::~UnfinishedSessions() = default;

// Throws std::out_of_range for a bad index and std::logic_error for a settled entry, so no session
// is acted on twice.
UnfinishedSessions::Found& UnfinishedSessions::found(std::size_t i)
{
    Found& f = found_.at(i);
    if (f.settled)
        throw std::logic_error("UnfinishedSessions: the session was kept or discarded already");
    return f;
}

std::unique_ptr<ExperimentSession> UnfinishedSessions::Resume(std::size_t i, const std::function<void(int)>& progress)
{
    const Found& f = found(i);
    if (!f.scan.session)
        throw std::logic_error("UnfinishedSessions: a session that cannot be read cannot be resumed");
    // The entry is not settled here: after a throw it still has its lock and can be kept or
    // discarded.
    return ExperimentSession::Resume(*f.scan.session, progress);
}

void UnfinishedSessions::MarkComplete(std::size_t i, const std::string& resultsFile)
{
    Found& f = found(i);
    if (!f.scan.session)
        throw std::logic_error("UnfinishedSessions: a session that cannot be read cannot be marked complete");
    const StoredSession& s = *f.scan.session;
    ResultsFileData results;
    try {
        results = ReadResultsFile(resultsFile, DesignOf(s.info.procedure), s.info.procedure.stopInterval.has_value());
    } catch (const ResultsFileError& e) {
        throw DataFileError(e.what());
    }
    for (const TrialRow& row : s.data.rows) {
        const AnsweredTrial& a = row.answer;
        const auto& series = a.series == 1 ? results.series1 : results.series2;
        // Records count from 1, so record 3 is series[2]; the size test comes first because a
        // shorter results file must count as a mismatch.
        if (std::size_t(a.record) > series.size() || series[std::size_t(a.record - 1)] != TTrialRec{a.ix, a.ir})
            throw DataFileError(resultsFile + ": does not hold the answers of this session (trial "
                                + std::to_string(a.trial) + " differs)");
    }
    // With 78 rows of 80 trials, 79 and 80 are recorded as missing. A throw here leaves the entry
    // unsettled and locked.
    MarkStoredSessionComplete(s, Printable(resultsFile), "not written before the session ended");
    f.settled = true;
    f.scan.session.reset();
    f.scan.lock.reset();
}

void UnfinishedSessions::Keep(std::size_t i)
{
    Found& f = found(i);
    f.settled = true;
    // A loaded session shares ownership of the lock, so both must be reset before it can go.
    f.scan.session.reset();
    f.scan.lock.reset();
}

void UnfinishedSessions::Discard(std::size_t i)
{
    Found& f = found(i);
    // Deleted under the lock, which goes with the files.
    DeleteStoredSession(f.scan.sessionPath);
    f.settled = true;
    f.scan.session.reset();
    f.scan.lock.reset();
}

DataFolder::DataFolder(std::string dir) : dir_(std::move(dir)) {}

std::optional<std::string> DataFolder::Problem() const
{
    // DataFolderProblem would report an empty name as an error; here it means saving is off.
    if (dir_.empty())
        return std::nullopt;
    return DataFolderProblem(dir_);
}

UnfinishedSessions DataFolder::FindUnfinished() const
{
    int heldElsewhere = 0;
    std::vector<UnfinishedSessions::Found> found;
    if (!dir_.empty())
        for (FoundSession& scan : FindUnfinishedSessions(dir_, &heldElsewhere)) {
            // Started and left without an answer (a crash before the first
            // one): nothing to keep or to offer.  Kept when it cannot go.
            if (scan.session && scan.session->data.rows.empty()) {
                try {
                    DeleteStoredSession(scan.sessionPath);
                    continue;
                } catch (const DataFileError&) {
                }
            }
            // Unreadable sessions get here too, as they have no rows to test.
            found.push_back({std::move(scan)});
        }
    return UnfinishedSessions(std::move(found), heldElsewhere);
}

std::unique_ptr<ExperimentSession> DataFolder::New(const ExperimentSetup& setup, bool perTrialSaving) const
{
    return std::make_unique<ExperimentSession>(perTrialSaving ? dir_ : std::string(), setup);
}

} // namespace psi
