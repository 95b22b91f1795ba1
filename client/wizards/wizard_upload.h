// The guided upload: pick a local bottle, confirm its metadata, pack it and
// upload it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "local/scan.h"

namespace vorlen {

// Prints the numbered list of `bottles` and returns the one the user picks.
const BottleRecord& choose_bottle(const std::vector<BottleRecord>& bottles);

// Runs the whole flow; the packed archive is deleted on every way out.
int wizard_upload(const std::string& base_url, const std::filesystem::path& bottles_dir);

}  // namespace vorlen
