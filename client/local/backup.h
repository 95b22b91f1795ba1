// Packing a local bottle into a gzip-compressed pax tar archive.
#pragma once

#include <filesystem>
#include <optional>

#include "local/gzip_writer.h"
#include "local/scan.h"

namespace vorlen {

// Packs `bottle.path` into "{directory}-{%Y%m%d-%H%M%S}.tar.gz" in `output_dir`
// (else the system temporary directory), readable by the user only; returns
// its path, or leaves none. `compression` sets the block size and threads.
// Non-ASCII names need a UTF-8 LC_CTYPE, which the front-ends set at start.
std::filesystem::path create_bottle_backup(
    const BottleRecord& bottle, const std::optional<std::filesystem::path>& output_dir = std::nullopt,
    const GzipOptions& compression = {});

// Removes from `directory` the private files that packings killed outright
// left there (the OOM killer, SIGKILL): those of this user that no running
// packing holds.
void remove_abandoned_packings(const std::filesystem::path& directory);

}  // namespace vorlen
