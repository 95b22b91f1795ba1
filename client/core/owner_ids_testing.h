// Test-only: the switch that sets the first buffer size of the user and
// group lookups, so a test can make them answer ERANGE.
#pragma once

#include <cstddef>

#include "core/posed_testing.h"

namespace vorlen {

// Starts every lookup with a buffer of `bytes`; 0 restores the default.
void set_lookup_buffer_size(std::size_t bytes);

}  // namespace vorlen

namespace vorlen::testing {

// Starts the lookups with a buffer of `bytes` until the scope ends.
using LookupBufferSize = Posed<std::size_t, set_lookup_buffer_size>;

}  // namespace vorlen::testing
