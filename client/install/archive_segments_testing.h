// Test-only: the switch that makes segments start every few bytes, so a
// small archive is written by several threads.
#pragma once

#include <cstdint>

namespace vorlen {

// Sets the bytes of tar between segment starts; 0 restores the default.
void set_restart_interval(std::uint64_t bytes);

}  // namespace vorlen

namespace vorlen::testing {

// Starts a segment about every `bytes` bytes of tar until the scope ends.
class ShortSegments {
 public:
  explicit ShortSegments(std::uint64_t bytes) { set_restart_interval(bytes); }
  ~ShortSegments() { set_restart_interval(0); }
  ShortSegments(const ShortSegments&) = delete;
  ShortSegments& operator=(const ShortSegments&) = delete;
};

}  // namespace vorlen::testing
