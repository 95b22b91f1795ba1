// Test-only: a shorter bound on a request that moves no byte, so that tests
// of a stalled server end in moments instead of minutes.
#pragma once

#include <chrono>

namespace vorlen {

// Stands in for IDLE_BOUND in every request from now on; zero restores it.
void set_idle_bound(std::chrono::milliseconds bound);

// Sets the bound for one test and restores it when the test ends.
struct ScopedIdleBound {
  explicit ScopedIdleBound(std::chrono::milliseconds bound) { set_idle_bound(bound); }
  ~ScopedIdleBound() { set_idle_bound(std::chrono::milliseconds(0)); }
  ScopedIdleBound(const ScopedIdleBound&) = delete;
  ScopedIdleBound& operator=(const ScopedIdleBound&) = delete;
};

}  // namespace vorlen
