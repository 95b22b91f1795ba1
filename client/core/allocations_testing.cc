#include "core/allocations_testing.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> count{0};
std::atomic<long long> live_bytes{0};
std::atomic<long long> peak_bytes{0};

void* counted(void* block) {
  if (block != nullptr && counting) {
    ++count;
    const long long now = live_bytes += static_cast<long long>(malloc_usable_size(block));
    long long peak = peak_bytes;
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
  }
  return block;
}

void release(void* block) noexcept {
  if (block != nullptr && counting) live_bytes -= static_cast<long long>(malloc_usable_size(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = counted(std::malloc(size == 0 ? 1 : size))) return block;
  throw std::bad_alloc();
}
// The no-throw form must come from the same pair, or memory it hands out
// (std::stable_sort's buffer, say) would be freed by the wrong delete.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted(std::malloc(size == 0 ? 1 : size));
}
// The pair of the operator new above; GCC cannot see that they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
#pragma GCC diagnostic pop

namespace vorlen {

AllocationFigures allocations_during(const std::function<void()>& work) {
  count = 0;
  live_bytes = 0;
  peak_bytes = 0;
  counting = true;
  work();
  counting = false;
  return AllocationFigures{count, static_cast<std::size_t>(peak_bytes.load())};
}

}  // namespace vorlen
