// Counts what the code under test allocates: the unit-test binary replaces
// the global operator new and delete with counting ones (allocations_testing.cc).
#pragma once

#include <cstddef>
#include <functional>

namespace vorlen {

// What `work` allocated: the number of allocations, and the most bytes it
// held at once beyond what was held when it started.
struct AllocationFigures {
  std::size_t count = 0;
  std::size_t peak_bytes = 0;
};

// Runs `work` and returns its allocation figures.
AllocationFigures allocations_during(const std::function<void()>& work);

}  // namespace vorlen
