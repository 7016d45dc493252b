/*
 * Turns the data files of finished runs into a plan of files for a BIDS dataset and hands that
 * plan to a single commit. The data files are loaded and sorted by start time first; then the
 * dataset is opened, a run gets its number from what its folder already holds, and its tables,
 * sidecars, analysis and optional report are built in memory. Problems found on the way are thrown
 * before the commit starts, so planning must stay ahead of the writing. Export and RunLabels share
 * one ordering and one numbering rule, and a label matches the exported name only while both use
 * them.
 */
#include "bids/bids.h"

#include "bids/commit.h"
#include "bids/dataset.h"
#include "bids/files.h"
#include "bids/run.h"
#include "bids/sidecars.h"
#include "bids/tables.h"
#include "analysis/analysis.h"
#include "formats/datafile.h"
#include "formats/text.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <tuple>
#include <utility>

namespace psi::bids {

using namespace detail;

// The base class is initialised before the members, so messages.front() is copied into what()
// before the vector is moved into messages_. An empty list still gives a what() text.
ExportError::ExportError(int status, std::vector<std::string> messages)
    : std::runtime_error(messages.empty() ? std::string("export failed") : messages.front()),
      status_(status),
      messages_(std::move(messages))
{
}

std::vector<std::string> SplitAuthors(std::string_view text)
{
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t semi = text.find(';');
        // With no ';' left, semi is npos and substr takes the whole rest; text is then emptied,
        // which ends the loop. "A; ;B" gives "A" and "B": the middle piece is trimmed to nothing
        // and dropped.
        std::string_view name = text.substr(0, semi);
        text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
            name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
        if (!name.empty())
            out.emplace_back(name);
    }
    return out;
}

namespace {

// The run numbers in a beh folder and the start time of each run the
// export wrote there (from its _beh.json).
struct Existing {
    int number;
    // Empty when the run has no _beh.json or no StartTime string in it. Such a run still holds its
    // number but does not match a run that has a start time.
    std::string started;
};

// The number of the run that started at `started` among those numbered so
// far in its folder: its own when it is there, else one past the largest
// (and then it is there).
int placeRun(std::vector<Existing>& existing, const std::string& started)
{
    const auto same = std::find_if(existing.begin(), existing.end(),
                                   [&](const Existing& e) { return e.started == started; });
    if (same != existing.end())
        return same->number;
    // The largest number counts, not how many runs there are, so gaps stay open: with runs 1 and 4
    // there, the next is 5. An empty folder gives 1.
    int last = 0;
    for (const Existing& e : existing)
        last = std::max(last, e.number);
    // Recorded at once, so a second run with the same start time finds this entry and the next new
    // one counts on from it.
    existing.push_back({last + 1, started});
    return last + 1;
}

// Runs are numbered in the order they were recorded.
bool recordedBefore(const std::string& startedA, const std::string& fileA, const std::string& startedB,
                    const std::string& fileB)
{
    // Compares as text, start time first; the file name decides only between equal start times.
    return std::tie(startedA, fileA) < std::tie(startedB, fileB);
}


// Numbers come from the _beh.tsv names, start times from the JSON beside them. Names that do not
// fit the pattern are skipped, not refused.
std::vector<Existing> runsInFolder(const Dataset& ds, int beh, const Run& run)
{
    std::vector<Existing> out;
    const std::string prefix = run.stem + "_run-";
    const std::string suffix = "_beh.tsv";
    for (const std::string& name : listFolder(beh, ds.shown(run.folder))) {
        // At least one character must stand between prefix and suffix: this keeps the two from
        // overlapping in a short name and makes digits[0] below valid.
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0
            || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        // Six digits at most keep std::stoi in range. Names are rebuilt from the number, so a
        // leading zero cannot be taken: run-01 would come back as run-1, another file.
        if (digits.size() > 6 || digits[0] == '0'
            || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        Existing e{std::stoi(digits), {}};
        const std::string json = prefix + digits + "_beh.json";
        const std::string shown = ds.shown(run.folder + "/" + json);
        if (kindAt(beh, json, shown) == Kind::File) {
            // Parses without exceptions: broken JSON comes back as a discarded value. It is
            // refused rather than skipped, because with its start time unknown the same run could
            // be exported again under a new number.
            const Json j = Json::parse(readFileAt(beh, json, shown), nullptr, false);
            if (j.is_discarded() || !j.is_object())
                refuse(shown + ": not a JSON object");
            if (j.contains("StartTime") && j["StartTime"].is_string())
                e.started = j["StartTime"].get<std::string>();
        }
        out.push_back(e);
    }
    return out;
}
} // namespace

std::vector<std::string> RunLabels(const std::vector<RunKey>& runs)
{
    // Sorts indices, not the runs, so labels[r] belongs to runs[r] in the caller's order. Two runs
    // of one participant and session started at 10:00 and 09:00 get run-2 and run-1.
    std::vector<std::size_t> order(runs.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return recordedBefore(runs[a].started, runs[a].file, runs[b].started, runs[b].file);
    });
    std::map<std::string, std::vector<Existing>> numbered;  // per participant and session
    std::vector<std::string> labels(runs.size());
    for (const std::size_t r : order) {
        const std::string stem = subjectStem(runs[r].participant, runs[r].session);
        labels[r] = stem + "_run-" + std::to_string(placeRun(numbered[stem], runs[r].started));
    }
    return labels;
}

std::vector<Exported> Export(const std::vector<std::string>& files, const Options& options)
{
    if (const auto problem = LabelProblem(options.participant))
        refuse("--participant: " + *problem);
    std::optional<GivenParticipants> given;
    if (!options.participantsFile.empty())
        given = readGivenParticipants(options.participantsFile);
    // Gathers the problem of each unreadable data file, so one refusal names them all. Exceptions
    // other than DataFileError end the loop at once.
    std::vector<std::string> problems;
    std::vector<Run> runs;
    for (const std::string& file : files) {
        try {
            runs.push_back(loadRun(file, options));
        } catch (const DataFileError& e) {
            problems.push_back(e.what());
        }
    }
    if (!problems.empty())
        throw ExportError(2, problems);
    // Runs of one participant and session are numbered in the order they
    // were recorded.
    std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
        return recordedBefore(a.info.started, a.file, b.info.started, b.file);
    });

    // Opened before any folder is listed, and ds stays alive through the commit: the numbers read
    // below hold only while no other export can add runs.
    Dataset ds = openDataset(options.root);
    std::vector<Planned> planned;
    const std::string description = "dataset_description.json";
    // An existing folder without a description is accepted only when it holds nothing but names
    // starting with a dot, so the export does not mix its files into an unrelated folder.
    if (ds.exists && kindAt(ds.base.get(), description, ds.shown(description)) != Kind::File) {
        for (const std::string& name : listFolder(ds.base.get(), ds.root))
            if (name[0] != '.')
                refuse(ds.root + ": not a BIDS dataset (no dataset_description.json) and not empty");
    }
    // Collected in a list of their own because they go last in the rename order.
    planDescription(ds, description, datasetDescription(), options.authors, options.license, planned);
    planDescription(ds, kDerivatives + "/" + description, derivativeDescription(), {}, options.license, planned);
    const bool needReadme = missingAt(ds, "README");

    // Where each run goes.
    std::vector<Exported> out;
    std::map<std::string, std::vector<Existing>> numbered;  // per beh folder
    std::map<std::string, bool> withSessions;  // per participant: runs in sessions or not
    std::map<std::string, bool> simulated;     // per participant: runs of psi3-simulate or not
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> scans;  // per scans.tsv
    std::vector<Planned> runFiles;
    for (Run& run : runs) {
        const std::string sub = "sub-" + run.participant;
        const bool inSession = !run.session.empty();
        // Checks the runs of this call against each other; the folder listing further down checks
        // them against the dataset.
        const auto seen = withSessions.find(run.participant);
        if (seen != withSessions.end() && seen->second != inSession)
            refuse(run.file + ": participant " + run.participant
                   + " has runs with and without a session label; BIDS needs one or the other");
        withSessions[run.participant] = inSession;
        const bool isSimulated = run.info.simulated.has_value();
        // emplace keeps the value of the participant's first run, and later runs are held against
        // it.
        if (const auto [it, fresh] = simulated.emplace(run.participant, isSimulated); !fresh && it->second != isSimulated)
            refuse(run.file + ": participant " + run.participant
                   + " has runs of psi3-simulate and of a person; give the simulated observer a label of its own");
        if (const Fd subDir = openBelowRoot(ds, sub); subDir.valid()) {
            for (const std::string& name : listFolder(subDir.get(), ds.shown(sub))) {
                const bool isSession = name.compare(0, 4, "ses-") == 0;
                if (isSession && !inSession)
                    refuse(run.file + ": the run has no session label, but " + ds.shown(sub)
                           + " has sessions; BIDS needs one or the other");
                if (inSession && name == "beh")
                    refuse(run.file + ": the run has session label " + run.session + ", but " + ds.shown(sub)
                           + " has runs without a session; BIDS needs one or the other");
            }
        }
        // The folder is read from disk only for its first run; after that the list in memory also
        // holds the numbers planned here. With run-1 from 09:00 and run-2 from 11:00 on disk, a
        // new run from 10:00 becomes run-3, since exported names do not change.
        auto [it, fresh] = numbered.try_emplace(run.folder);
        if (fresh) {
            if (const Fd beh = openBelowRoot(ds, run.folder); beh.valid())
                it->second = runsInFolder(ds, beh.get(), run);
        }
        std::vector<Existing>& existing = it->second;
        // placeRun grows the list only for a start time it does not find, so the size tells a new
        // run from one already there.
        const std::size_t before = existing.size();
        run.number = placeRun(existing, run.info.started);
        const bool added = existing.size() > before;
        const std::string name = run.stem + "_run-" + std::to_string(run.number) + "_beh";
        const std::string rel = run.folder + "/" + name;
        const std::string derived = kDerivatives + "/" + run.folder + "/" + run.stem + "_run-"
            + std::to_string(run.number) + "_";
        // Planned earlier in this call: the same file given twice.
        const auto inPlan = [&](const std::string& r) {
            return std::any_of(runFiles.begin(), runFiles.end(), [&](const Planned& p) { return p.rel == r; });
        };
        if (added) {
            runFiles.push_back({rel + ".tsv", run.tsv, false});
            runFiles.push_back({rel + ".json", behJson(run), false});
        } else {
            // Exported before (by this version, or by one without
            // response_time), or earlier in this call (a file given twice).
            const auto earlier = std::find_if(runFiles.begin(), runFiles.end(),
                                              [&](const Planned& p) { return p.rel == rel + ".tsv"; });
            // A run planned in this call is not on disk yet, so its text comes from the plan. The
            // temporary from openBelowRoot lives until the end of the full expression, so its
            // descriptor outlasts the read.
            const std::string there = earlier != runFiles.end()
                ? earlier->content
                : readFileAt(openBelowRoot(ds, run.folder).get(), name + ".tsv", ds.shown(rel + ".tsv"));
            if (there != run.tsv && there != behTsv(run.data, run.finished.design(), false))
                refuse(run.file + ": the run that started " + run.info.started + " is in the dataset as "
                       + ds.shown(rel + ".tsv") + " with other trials");
        }
        out.push_back({run.file, rel + ".tsv", added});
        // Noted for runs already in the dataset too, so that a missing row can be added.
        scans[run.scans].emplace_back("beh/" + name + ".tsv", acqTime(run.info.started));
        // Being absent on disk is not enough: when a file is given twice, estimates.tsv is still
        // absent at the second pass, and without inPlan it would be planned twice.
        if ((added || missingAt(ds, derived + "estimates.tsv")) && !inPlan(derived + "estimates.tsv")) {
            RunAnalysis a;
            try {
                // Analysed while still planning, so a run that cannot be analysed refuses the
                // export before the commit.
                a = AnalyzeRun(run.finished, double(kDefaultLevel), bool(options.report));
            } catch (const std::exception& e) {
                refuse(run.file + ": " + e.what());
            }
            runFiles.push_back({derived + "estimates.tsv", estimatesTsv(rel + ".tsv", a), false});
            runFiles.push_back({derived + "estimates.json", estimatesJson(), false});
            if (options.report) {
                // The report names the data file, not the folder it was given from.
                FinishedRun named = run.finished;
                named.path = leafOf(run.file);
                std::string pdf;
                try {
                    pdf = options.report(named, a, subjectStem(run.participant, run.session) + "_run-"
                                                       + std::to_string(run.number));
                } catch (const std::exception& e) {
                    refuse(run.file + ": the report: " + e.what());
                }
                if (!pdf.empty())
                    runFiles.push_back({derived + "report.pdf", std::move(pdf), false});
            }
        }
    }
    // Renamed in this order: the participants' rows land before the runs'
    // files, so a dataset stopped part-way has no run without its row.
    std::vector<Planned> all;
    // An empty result adds nothing to the plan. The simulated map also names participants whose
    // runs were exported before, so a lost row can come back.
    if (const auto table = participantsTable(ds, simulated, given ? &*given : nullptr))
        all.push_back({"participants.tsv", table->text, table->replaces});
    if (const auto json = participantsJson(ds, given ? &*given : nullptr))
        all.push_back({"participants.json", json->text, json->replaces});
    all.insert(all.end(), runFiles.begin(), runFiles.end());
    for (const auto& [rel, rows] : scans)
        if (const auto table = scansTable(ds, rel, rows))
            all.push_back({rel, table->text, table->replaces});
    if (needReadme)
        all.push_back({"README", kReadme, false});
    all.insert(all.end(), planned.begin(), planned.end());
    // Reached when runs, tables and descriptions are all in place: the commit is skipped, but what
    // a killed export left behind is still cleared.
    if (all.empty()) {
        removeStaleStaging(ds, options.notice);
        return out;  // nothing new
    }
    noteFolders(ds, all);
    commit(ds, all, options.notice);
    return out;
}

} // namespace psi::bids
