#pragma once
// Tables of the dataset (tab-separated, a header of distinct names, rows of
// as many cells) and the files an export merges with what the dataset
// holds: participants.tsv and .json, scans.tsv, dataset_description.json.
#include "bids/dataset.h"
#include "bids/files.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace psi::bids::detail {

std::vector<std::string> cellsOfCsv(std::string_view csvLine);
std::string tsvLine(const std::vector<std::string>& cells);

struct TsvTable {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    std::vector<int> lines;  // each row's line in its file
    bool changed = false;

    std::size_t column(const std::string& name) const
    {
        return std::size_t(std::find(header.begin(), header.end(), name) - header.begin());
    }
    // The row whose first cell is `key`, or rows.size().
    std::size_t row(const std::string& key) const
    {
        std::size_t r = 0;
        while (r < rows.size() && rows[r][0] != key)
            ++r;
        return r;
    }
    std::size_t addColumn(const std::string& name)
    {
        const std::size_t c = column(name);
        if (c == header.size()) {
            header.push_back(name);
            for (auto& cells : rows)
                cells.push_back("n/a");
            changed = true;
        }
        return c;
    }
    std::size_t addRow(const std::string& key)
    {
        const std::size_t r = row(key);
        if (r == rows.size()) {
            rows.emplace_back(header.size(), "n/a");
            rows.back()[0] = key;
            changed = true;
        }
        return r;
    }
    void set(std::size_t r, std::size_t c, const std::string& value)
    {
        if (rows[r][c] != value) {
            rows[r][c] = value;
            changed = true;
        }
    }
    std::string text() const
    {
        std::string out = tsvLine(header);
        for (const auto& cells : rows)
            out += tsvLine(cells);
        return out;
    }
};

TsvTable parseTsv(const std::string& text, const std::string& shown);

void planDescription(const Dataset& ds, const std::string& rel, Json fresh, const std::vector<std::string>& authors,
                     const std::string& license, std::vector<Planned>& planned);

// The table of --participants, checked, and what its FILE.json says of
// its columns.
struct GivenParticipants {
    TsvTable table;
    Json descriptions = Json::object();
    std::string name;  // the file's name, for participants.json
};

GivenParticipants readGivenParticipants(const std::string& path);

// The text of a table to write, and whether it replaces a file.
struct Table {
    std::string text;
    bool replaces = false;  // an existing file
};

std::optional<Table> participantsTable(const Dataset& ds, const std::map<std::string, bool>& simulated,
                                       const GivenParticipants* given);
std::optional<Table> participantsJson(const Dataset& ds, const GivenParticipants* given);
std::string acqTime(const std::string& started);
std::optional<Table> scansTable(const Dataset& ds, const std::string& rel,
                                const std::vector<std::pair<std::string, std::string>>& rows);

} // namespace psi::bids::detail
