// A long write that stops short of a file system's reserve: the bytes a
// download, a backup or a copy is about to write are counted, and the free
// space is looked at again whenever the count reaches what the last look
// allowed, so the write fails with the room message before it takes the
// space other programs need.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/free_space.h"

namespace vorlen {

class SpaceBudget {
 public:
  // For writes to the file system holding `place` (named in the failure),
  // for `purpose` ("the download"); `expected` is the whole size when it is
  // known, for the figures of the message.
  SpaceBudget(std::filesystem::path place, std::string purpose, SpaceRemedy remedy,
              std::optional<std::uint64_t> expected = std::nullopt);
  SpaceBudget(const SpaceBudget&) = delete;
  SpaceBudget& operator=(const SpaceBudget&) = delete;

  // Bytes counted and not yet written: the free space a look sees does
  // not hold them yet, so they are set against it. Ends when the write is
  // over (when the object goes).
  class Pending {
   public:
    Pending() = default;
    Pending(SpaceBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    Pending(Pending&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
    }
    Pending& operator=(Pending&&) = delete;
    ~Pending() {
      if (budget_ != nullptr) budget_->in_flight_.fetch_sub(bytes_, std::memory_order_relaxed);
    }

   private:
    SpaceBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Counts `bytes` about to be written, in flight until the returned
  // Pending ends; fails with the room message when they would take the
  // file system's reserve. Safe to call from several threads at once.
  [[nodiscard]] Pending spend(std::uint64_t bytes);

  // What was written so far is gone again (a download that starts over).
  void reset();

 private:
  void look_again(std::uint64_t spent);

  const std::filesystem::path place_;
  const std::string purpose_;
  const SpaceRemedy remedy_;
  const std::optional<std::uint64_t> expected_;
  std::atomic<std::uint64_t> spent_{0};
  // Counted by writers that have not finished writing them.
  std::atomic<std::uint64_t> in_flight_{0};
  // The count up to which no look is needed.
  std::atomic<std::uint64_t> allowed_{0};
  std::mutex looking_;
};

}  // namespace vorlen
