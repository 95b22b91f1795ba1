#include "core/space_budget.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace vorlen {

namespace {

// Free space is looked at again at least this often, so that what other
// programs write meanwhile is noticed too; a statvfs per 64 MiB costs
// nothing next to the writes.
constexpr std::uint64_t LOOK_AGAIN_AFTER = std::uint64_t{64} << 20;

}  // namespace

SpaceBudget::SpaceBudget(std::filesystem::path place, std::string purpose, SpaceRemedy remedy,
                         std::optional<std::uint64_t> expected)
    : place_(std::move(place)), purpose_(std::move(purpose)), remedy_(remedy), expected_(expected) {}

SpaceBudget::Pending SpaceBudget::spend(std::uint64_t bytes) {
  in_flight_.fetch_add(bytes, std::memory_order_relaxed);
  Pending pending(this, bytes);
  const std::uint64_t spent = spent_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (spent > allowed_.load(std::memory_order_relaxed)) look_again(spent);
  return pending;
}

void SpaceBudget::reset() {
  const std::lock_guard lock(looking_);
  spent_.store(0, std::memory_order_relaxed);
  allowed_.store(0, std::memory_order_relaxed);
}

// The free space seen now holds what was written: the file system has
// it, or has it reserved as dirty pages. What is counted and still being
// written (the bytes that asked for this look among it) is not in it yet.
void SpaceBudget::look_again(std::uint64_t spent) {
  const std::lock_guard lock(looking_);
  const std::optional<Room> room = room_at(place_);
  if (!room) {
    allowed_.store(std::numeric_limits<std::uint64_t>::max(), std::memory_order_relaxed);
    return;
  }
  const std::uint64_t reserve = space_reserve(room->size);
  const std::uint64_t in_flight = in_flight_.load(std::memory_order_relaxed);
  const std::uint64_t usable = room->free > reserve ? room->free - reserve : 0;
  if (in_flight > usable) {
    // What the write had: what has landed of it, and what is still free.
    const std::uint64_t landed = spent > in_flight ? spent - in_flight : 0;
    const std::uint64_t had = landed + room->free;
    const std::uint64_t needed = std::max(expected_.value_or(0), spent);
    throw_no_room(place_, purpose_, needed, had, needed <= had ? reserve : 0, remedy_);
  }
  const std::uint64_t now = spent_.load(std::memory_order_relaxed);
  allowed_.store(now + std::min(usable - in_flight, LOOK_AGAIN_AFTER), std::memory_order_relaxed);
}

}  // namespace vorlen
