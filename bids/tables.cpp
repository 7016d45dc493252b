#include "bids/tables.h"

#include "bids/files.h"
#include "formats/readfile.h"
#include "formats/text.h"
#include "io/sys.h"

#include <algorithm>
#include <sys/stat.h>

namespace psi::bids::detail {

// The cells of one line of the program's own CSV (which quotes nothing),
// "n/a" for an empty one.
std::vector<std::string> cellsOfCsv(std::string_view csvLine)
{
    std::vector<std::string> cells;
    for (const std::string_view cell : SplitFields(csvLine))
        cells.emplace_back(cell.empty() ? std::string_view("n/a") : cell);
    return cells;
}

std::string tsvLine(const std::vector<std::string>& cells)
{
    std::string out;
    for (const std::string& cell : cells)
        out += cell + '\t';
    out.back() = '\n';  // the last cell's tab
    return out;
}

// `shown` names the file in messages ("FILE:LINE: what is wrong").  A CR
// before a line's end is dropped and empty lines are skipped.
TsvTable parseTsv(const std::string& text, const std::string& shown)
{
    TsvTable t;
    int lineNo = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        const std::string at = shown + ":" + std::to_string(lineNo) + ": ";
        std::vector<std::string> cells;
        for (const std::string_view cell : SplitFields(line, '\t'))
            cells.emplace_back(cell);
        if (t.header.empty()) {
            for (std::size_t c = 0; c < cells.size(); ++c) {
                if (cells[c].empty())
                    refuse(at + "column " + std::to_string(c + 1) + " has no name");
                if (std::find(cells.begin(), cells.begin() + std::ptrdiff_t(c), cells[c]) != cells.begin() + std::ptrdiff_t(c))
                    refuse(at + "the column \"" + cells[c] + "\" twice");
            }
            t.header = std::move(cells);
        } else {
            if (cells.size() != t.header.size())
                refuse(at + std::to_string(cells.size()) + " cells, but the header has "
                       + std::to_string(t.header.size()));
            t.rows.push_back(std::move(cells));
            t.lines.push_back(lineNo);
        }
    }
    if (t.header.empty())
        refuse(shown + ": no header row");
    return t;
}

// A dataset_description.json at `rel`: `fresh` when missing, else the one
// there; either with the authors and license given (when given).
void planDescription(const Dataset& ds, const std::string& rel, Json fresh, const std::vector<std::string>& authors,
                     const std::string& license, std::vector<Planned>& planned)
{
    const bool exists = !missingAt(ds, rel);
    Json j = std::move(fresh);
    if (exists) {
        j = Json::parse(readFileAt(openBelowRoot(ds, parentOf(rel)).get(), leafOf(rel), ds.shown(rel)), nullptr, false);
        if (j.is_discarded() || !j.is_object())
            refuse(ds.shown(rel) + ": not a JSON object");
    }
    const Json before = j;
    if (!authors.empty())
        j["Authors"] = authors;
    if (!license.empty())
        j["License"] = license;
    if (!exists || j != before)
        planned.push_back({rel, j.dump(2) + "\n", exists});
}

namespace {

constexpr const char* kSimulated = "simulated";

} // namespace


GivenParticipants readGivenParticipants(const std::string& path)
{
    GivenParticipants g;
    g.name = leafOf(path);
    try {
        g.table = parseTsv(ReadSmallFile(path), path);
    } catch (const DataFileError& e) {
        refuse(std::string(e.what()) + " (--participants)");
    }
    const TsvTable& t = g.table;
    const std::size_t id = t.column("participant_id");
    if (id == t.header.size())
        refuse(path + ": no participant_id column");
    if (t.column(kSimulated) != t.header.size())
        refuse(path + ": has a column \"simulated\", which the export fills in itself (runs of psi3-simulate)");
    std::map<std::string, int> seen;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        const std::string& p = t.rows[r][id];
        const std::string at = path + ":" + std::to_string(t.lines[r]) + ": ";
        if (p.compare(0, 4, "sub-") != 0 || p.size() == 4 || LabelProblem(p.substr(4)))
            refuse(at + "participant_id \"" + p + "\" is not sub-<label> (ASCII letters and digits)");
        if (const auto [it, fresh] = seen.emplace(p, t.lines[r]); !fresh)
            refuse(at + p + " again (also line " + std::to_string(it->second) + ")");
    }
    std::string json = path.size() > 4 && path.compare(path.size() - 4, 4, ".tsv") == 0
        ? path.substr(0, path.size() - 4) + ".json"
        : path + ".json";
    struct stat st {};
    if (io::Sys().stat(json.c_str(), &st) == 0) {
        try {
            g.descriptions = Json::parse(ReadSmallFile(json), nullptr, false);
        } catch (const DataFileError& e) {
            refuse(e.what());
        }
        if (g.descriptions.is_discarded() || !g.descriptions.is_object())
            refuse(json + ": not a JSON object");
    }
    return g;
}

// participants.tsv: a row for each participant exported (at its end when
// new), with `simulated` filled in, and the columns of --participants
// (their values replace what the dataset had; participants the file does
// not name get "n/a").  Columns added by hand stay.  nullopt when nothing
// changes.

std::optional<Table> participantsTable(const Dataset& ds, const std::map<std::string, bool>& simulated,
                                       const GivenParticipants* given)
{
    const std::string name = "participants.tsv";
    const bool exists = ds.exists && kindAt(ds.base.get(), name, ds.shown(name)) != Kind::Missing;
    TsvTable t;
    if (exists) {
        t = parseTsv(readFileAt(ds.base.get(), name, ds.shown(name)), ds.shown(name));
        if (t.header[0] != "participant_id")
            refuse(ds.shown(name) + ": its first column is not participant_id");
    } else {
        t.header = {"participant_id"};
    }
    const std::size_t sim = t.addColumn(kSimulated);
    for (const auto& [p, isSimulated] : simulated) {
        const std::size_t r = t.addRow("sub-" + p);
        const std::string value = isSimulated ? "true" : "false";
        if (t.rows[r][sim] != "n/a" && t.rows[r][sim] != value)
            refuse(ds.shown(name) + ": sub-" + p + " has simulated " + t.rows[r][sim] + ", but the runs exported now are "
                   + (isSimulated ? "psi3-simulate's" : "not psi3-simulate's"));
        t.set(r, sim, value);
    }
    if (given) {
        const TsvTable& g = given->table;
        const std::size_t id = g.column("participant_id");
        for (const std::string& column : g.header)
            if (column != "participant_id")
                t.addColumn(column);
        for (const auto& cells : g.rows) {
            const std::size_t r = t.row(cells[id]);
            if (r == t.rows.size())
                continue;  // not in the dataset: not added by this file alone
            for (std::size_t c = 0; c < g.header.size(); ++c)
                if (c != id)
                    t.set(r, t.column(g.header[c]), cells[c].empty() ? "n/a" : cells[c]);
        }
    }
    if (!t.changed)
        return std::nullopt;
    return Table{t.text(), exists};
}

// participants.json: every column of participants.tsv that it does not
// describe yet (those of --participants as their FILE.json does, or as
// taken from the file).  nullopt when nothing changes.
std::optional<Table> participantsJson(const Dataset& ds, const GivenParticipants* given)
{
    const std::string name = "participants.json";
    const bool exists = ds.exists && kindAt(ds.base.get(), name, ds.shown(name)) != Kind::Missing;
    Json j = Json::object();
    if (exists) {
        j = Json::parse(readFileAt(ds.base.get(), name, ds.shown(name)), nullptr, false);
        if (j.is_discarded() || !j.is_object())
            refuse(ds.shown(name) + ": not a JSON object");
    }
    const Json before = j;
    if (!j.contains("participant_id"))
        j["participant_id"] = {{"Description", "The participant label given in psi3 (or to psi3-analyze --participant)"}};
    if (!j.contains(kSimulated))
        j[kSimulated] = {{"LongName", "Simulated observer"},
                         {"Description", "Whether the participant's runs were made by psi3-simulate against a "
                                         "simulated observer (true) or by a person in psi3 (false)."},
                         {"Levels", {{"true", "runs of psi3-simulate (simulated observer)"},
                                     {"false", "runs of a person in psi3"}}}};
    if (given) {
        for (const std::string& column : given->table.header) {
            if (j.contains(column))
                continue;
            if (given->descriptions.contains(column) && given->descriptions[column].is_object())
                j[column] = given->descriptions[column];
            else
                j[column] = {{"Description", "Column \"" + column + "\" of " + given->name
                                                 + " (psi3-analyze --participants); not described there."}};
        }
    }
    if (exists && j == before)
        return std::nullopt;
    return Table{j.dump(2) + "\n", exists};
}

// The start of a run as BIDS's acq_time: the recorded local time without
// its UTC offset ("2026-12-01T09:00:00.000"; the offset stays in the
// _beh.json's StartTime), "n/a" when it is not such a time.
std::string acqTime(const std::string& started)
{
    const std::size_t t = started.find('T');
    const std::size_t zone = started.find_first_of("+-Z", t == std::string::npos ? started.size() : t);
    const std::string local = started.substr(0, zone);
    const bool plain = (local.size() == 19 || local.size() == 23) && t == 10
        && std::all_of(local.begin(), local.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '.' || c == 'T'; });
    return plain ? local : "n/a";
}

// The scans.tsv at `rel` with a row (filename, acq_time) for each of `rows`
// it does not list yet.  nullopt when it lists them all.
std::optional<Table> scansTable(const Dataset& ds, const std::string& rel,
                                const std::vector<std::pair<std::string, std::string>>& rows)
{
    const Fd dir = openBelowRoot(ds, parentOf(rel));
    const bool exists = dir.valid() && kindAt(dir.get(), leafOf(rel), ds.shown(rel)) != Kind::Missing;
    TsvTable t;
    if (exists) {
        t = parseTsv(readFileAt(dir.get(), leafOf(rel), ds.shown(rel)), ds.shown(rel));
        if (t.header[0] != "filename")
            refuse(ds.shown(rel) + ": its first column is not filename");
    } else {
        t.header = {"filename"};
    }
    const std::size_t acq = t.addColumn("acq_time");
    for (const auto& [file, time] : rows) {
        const std::size_t r = t.row(file);
        if (r == t.rows.size())
            t.set(t.addRow(file), acq, time);
    }
    if (!t.changed)
        return std::nullopt;
    return Table{t.text(), exists};
}

} // namespace psi::bids::detail
