#pragma once
// The dataset an export writes into: ROOT opened and held by this export
// alone (an exclusive lock), the folders below it, and the files planned.
#include "bids/files.h"

#include <set>
#include <string>
#include <vector>

namespace psi::bids::detail {

// The plan: every file to write, checked before anything is written.
struct Planned {
    std::string rel;  // below ROOT
    std::string content;
    bool replace = false;  // an existing file of the dataset
};

struct Dataset {
    std::string root;      // as given, for messages
    bool exists = false;   // else it is created
    Fd base;               // ROOT, or its parent when ROOT is new
    std::string rootName;  // ROOT's name in its parent, when new
    std::set<std::string> folders;  // folders below ROOT that exist
    std::string shown(const std::string& rel) const { return root + "/" + rel; }
};

Dataset openDataset(const std::string& given);
Fd openBelowRoot(const Dataset& ds, const std::string& rel);
bool missingAt(const Dataset& ds, const std::string& rel);
void noteFolders(Dataset& ds, const std::vector<Planned>& files);

} // namespace psi::bids::detail
