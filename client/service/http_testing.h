// Test-only: shorter bounds on a request that moves no byte, or too few,
// so that tests of a stalled server end in moments instead of minutes.
#pragma once

#include <chrono>
#include <cstdint>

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

// Stands in for STALL_FLOOR and STALL_WINDOW in every request from now on;
// zeros restore them.
void set_stall_floor(std::uint64_t bytes, std::chrono::milliseconds window);

// Sets the floor and its window for one test and restores them when the
// test ends.
struct ScopedStallFloor {
  ScopedStallFloor(std::uint64_t bytes, std::chrono::milliseconds window) { set_stall_floor(bytes, window); }
  ~ScopedStallFloor() { set_stall_floor(0, std::chrono::milliseconds(0)); }
  ScopedStallFloor(const ScopedStallFloor&) = delete;
  ScopedStallFloor& operator=(const ScopedStallFloor&) = delete;
};

}  // namespace vorlen
