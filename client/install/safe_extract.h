// Extraction of an archive that came from the server: every member is
// checked before anything is written, then the archive is restored with its
// links, permission bits and times.
#pragma once

#include <filesystem>

namespace vorlen {

// Extracts the gzip-compressed tar at `archive_path` into the existing
// directory `target_dir`. A member that could land outside `target_dir` or be
// written through a link raises Failure("Unsafe archive path detected.")
// before anything is written; other problems raise Failure with a diagnostic.
void safe_extract_tar(const std::filesystem::path& archive_path,
                      const std::filesystem::path& target_dir);

}  // namespace vorlen
