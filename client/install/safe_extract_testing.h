// Test-only: both passes of an extraction over one archive file, and the
// comparison of what two check passes saw.
#pragma once

#include <filesystem>

#include "install/archive_segments_testing.h"
#include "install/safe_extract.h"

namespace vorlen {

// Checks every member of the gzip-compressed tar at `archive_path`, then
// writes them into the existing directory `target_dir`; both passes read
// one open file. An unsafe member raises Failure("Unsafe archive path
// detected.") before anything is written.
void safe_extract_tar(const std::filesystem::path& archive_path,
                      const std::filesystem::path& target_dir);

inline bool operator==(const CheckedMembers& a, const CheckedMembers& b) {
  return static_cast<const MemberDigest&>(a) == b && a.segments == b.segments &&
         a.top_level == b.top_level;
}

}  // namespace vorlen
