// Test-only: the switch that makes segments start every few bytes, so a
// small archive is written by several threads, the count of positions the
// check pass kept, and the comparison of two segments.
#pragma once

#include <cstdint>

#include "core/posed_testing.h"
#include "install/archive_segments.h"

namespace vorlen {

// Sets the bytes of tar between segment starts; 0 restores the default.
void set_restart_interval(std::uint64_t bytes);

}  // namespace vorlen

namespace vorlen::testing {

// How many inflater positions the check passes of this process have kept.
std::uint64_t positions_kept();

// Starts a segment about every `bytes` bytes of tar until the scope ends.
using ShortSegments = Posed<std::uint64_t, set_restart_interval>;

}  // namespace vorlen::testing

namespace vorlen {

// Two segments are equal when they start at the same place and hold the
// same members and bytes.
inline bool operator==(const ArchiveSegment& a, const ArchiveSegment& b) {
  return a.output_offset() == b.output_offset() && a.tar_offset == b.tar_offset &&
         a.continues == b.continues && a.members == b.members && a.crc == b.crc && a.crc_length == b.crc_length;
}

}  // namespace vorlen
