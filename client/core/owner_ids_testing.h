// Test-only: the switch that sets the first buffer size of the user and
// group lookups, so a test can make them answer ERANGE.
#pragma once

#include <cstddef>

namespace vorlen {

// Starts every lookup with a buffer of `bytes`; 0 restores the default.
void set_lookup_buffer_size(std::size_t bytes);

}  // namespace vorlen

namespace vorlen::testing {

// Starts the lookups with a buffer of `bytes` until the scope ends.
class LookupBufferSize {
 public:
  explicit LookupBufferSize(std::size_t bytes) { set_lookup_buffer_size(bytes); }
  ~LookupBufferSize() { set_lookup_buffer_size(0); }
  LookupBufferSize(const LookupBufferSize&) = delete;
  LookupBufferSize& operator=(const LookupBufferSize&) = delete;
};

}  // namespace vorlen::testing
