#pragma once
// The file layer of the BIDS export: the dataset's files and folders, read
// relative to open folders without following a link; refusals name the
// file.
#include "bids/bids.h"
#include "io/fd.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace psi::bids::detail {

using Json = nlohmann::ordered_json;
using Fd = io::UniqueFd;

// Stops the export: status 2 and `message`.
[[noreturn]] void refuse(const std::string& message);

enum class Kind { Missing, Folder, File };

Kind kindAt(int dir, const std::string& name, const std::string& shown);
Fd openFolderAt(int dir, const std::string& name, const std::string& shown);
std::string readFileAt(int dir, const std::string& name, const std::string& shown);
std::vector<std::string> listFolder(int dir, const std::string& shown);

std::string parentOf(const std::string& rel);
std::string leafOf(const std::string& rel);

} // namespace psi::bids::detail
