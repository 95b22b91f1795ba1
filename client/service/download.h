// Streamed download of an archive by its ID.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/progress.h"
#include "service/http.h"

namespace vorlen {

// Where a download to `output` lands: `output` itself, or inside it when it
// is an existing directory, under the server's offered name (final
// component only) or "archive-{id}.bin".
std::filesystem::path download_destination(const std::filesystem::path& output,
                                           const HttpHead& head, std::int64_t archive_id);

// Streams archive `archive_id` to `output`; prints "Downloaded to {path}"
// when no observer is given. Returns 0; failures are raised.
int download_archive(const std::string& base_url, std::int64_t archive_id,
                     const std::filesystem::path& output,
                     const ProgressCallback& progress = nullptr);

}  // namespace vorlen
