#pragma once
// The staged commit: the new files go to a temporary folder beside them,
// then each is renamed into place (a new folder as a whole); a failure
// puts back what had moved.
#include "bids/dataset.h"

#include <functional>
#include <string>
#include <vector>

namespace psi::bids::detail {

void removeStaleStaging(const Dataset& ds, const std::function<void(const std::string&)>& notice);
void commit(const Dataset& ds, const std::vector<Planned>& files, const std::function<void(const std::string&)>& notice);

} // namespace psi::bids::detail
