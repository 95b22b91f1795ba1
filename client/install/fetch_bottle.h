// The middle of an install: the archive downloaded into the working area,
// its members checked as the bytes arrive, then extracted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/progress.h"
#include "service/archive_record.h"

namespace vorlen {

// Downloads archive `archive_id` of `record` into the working area `work` as
// "archive-{id}.tar.gz", extracts it into "extract" there and returns the
// bottle directory at the archive's top level.
std::filesystem::path fetch_bottle(const std::string& base_url, const ArchiveRecord& record,
                                   std::int64_t archive_id, const std::filesystem::path& work,
                                   const ProgressCallback& progress);

}  // namespace vorlen
