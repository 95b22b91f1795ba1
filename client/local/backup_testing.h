// Test-only: a packed archive that outlives its scope.
#pragma once

#include <filesystem>
#include <optional>

#include "local/backup.h"

namespace vorlen::testing {

// Packs `bottle` as create_bottle_backup does and keeps the archive: returns
// its path.
inline std::filesystem::path kept_backup(
    const BottleRecord& bottle, const std::optional<std::filesystem::path>& output_dir = std::nullopt,
    const GzipOptions& compression = {}) {
  PackedArchive packed = create_bottle_backup(bottle, output_dir, compression);
  packed.keep();
  return packed.path();
}

}  // namespace vorlen::testing
