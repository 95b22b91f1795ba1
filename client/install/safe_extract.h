// Checks every member of an archive, then extracts it.
#pragma once

#include <filesystem>

namespace vorlen {

// Extracts the gzip-compressed tar `archive_path` into `target_dir`.
void safe_extract_tar(const std::filesystem::path& archive_path,
                      const std::filesystem::path& target_dir);

}  // namespace vorlen
