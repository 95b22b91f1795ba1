// Test-only: the switch that sets how many threads copy files' data, so a
// test shows the copy on several threads whatever the machine has.
#pragma once

#include "core/posed_testing.h"

namespace vorlen {

// Makes every tree copy start `count` threads for files' data; 0 goes back
// to one per usable CPU.
void set_copy_threads_for_testing(unsigned count);

}  // namespace vorlen

namespace vorlen::testing {

// Sets the copy's thread count until the scope ends.
using PosedCopyThreads = Posed<unsigned, set_copy_threads_for_testing>;

}  // namespace vorlen::testing
