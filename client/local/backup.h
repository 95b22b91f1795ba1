// Packing a local bottle into a gzip-compressed pax tar archive.
#pragma once

#include <filesystem>
#include <optional>

#include "local/scan.h"

namespace vorlen {

// Packs the bottle at `bottle.path` into "{directory}-{%Y%m%d-%H%M%S}.tar.gz"
// (local time) in `output_dir`, or the system temporary directory, and
// returns the archive's path. Links are stored, never followed. A failure
// leaves no partial archive behind.
std::filesystem::path create_bottle_backup(
    const BottleRecord& bottle, const std::optional<std::filesystem::path>& output_dir = std::nullopt);

}  // namespace vorlen
