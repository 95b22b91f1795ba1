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

void SpaceBudget::spend(std::uint64_t bytes) {
  const std::uint64_t spent = spent_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (spent <= allowed_.load(std::memory_order_relaxed)) return;
  look_again(spent, bytes);
}

void SpaceBudget::reset() {
  const std::lock_guard lock(looking_);
  spent_.store(0, std::memory_order_relaxed);
  allowed_.store(0, std::memory_order_relaxed);
}

// The free space seen now already holds what was written before these
// `bytes`: the file system has them, or has them reserved as dirty pages.
void SpaceBudget::look_again(std::uint64_t spent, std::uint64_t bytes) {
  const std::lock_guard lock(looking_);
  const std::optional<Room> room = room_at(place_);
  if (!room) {
    allowed_.store(std::numeric_limits<std::uint64_t>::max(), std::memory_order_relaxed);
    return;
  }
  const std::uint64_t reserve = space_reserve(room->size);
  const std::uint64_t before = spent - bytes;
  const std::uint64_t usable = room->free > reserve ? room->free - reserve : 0;
  if (bytes > usable) {
    const std::uint64_t had = before + room->free;
    const std::uint64_t needed = std::max(expected_.value_or(0), spent);
    throw_no_room(place_, purpose_, needed, had, needed <= had ? reserve : 0, remedy_);
  }
  allowed_.store(spent + std::min(usable - bytes, LOOK_AGAIN_AFTER), std::memory_order_relaxed);
}

}  // namespace vorlen
