#include "install/inflate_ahead.h"

#include <cstring>

#include "core/interrupt.h"

namespace vorlen {

namespace {

// Blocks inflated ahead of the reader: enough to ride out an uneven pace on
// either side, few enough that memory stays small.
constexpr std::size_t BLOCKS_AHEAD = 4;

}  // namespace

InflateAhead::InflateAhead(CompressedInput input, std::string name) {
  InterruptsHeldFromNewThreads held;
  thread_ = std::jthread([this, input = std::move(input), name = std::move(name)](
                             std::stop_token stop) mutable { run(stop, std::move(input), name); });
}

void InflateAhead::run(const std::stop_token& stop, CompressedInput input, const std::string& name) {
  try {
    GzipReader gzip(std::move(input), name);
    for (;;) {
      Block block;
      {
        std::unique_lock lock(mutex_);
        // Waits for room; the reader holds one block and BLOCKS_AHEAD wait.
        if (!changed_.wait(lock, stop, [this] { return ready_.size() < BLOCKS_AHEAD; })) return;
        if (!spare_.empty()) {
          block = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      std::span<const std::uint8_t> piece = gzip.read();
      block.bytes.assign(piece.begin(), piece.end());
      block.consumed = gzip.consumed();
      const bool last = piece.empty();
      {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(block));
      }
      changed_.notify_all();
      if (last || stop.stop_requested()) return;
    }
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
    }
    changed_.notify_all();
  }
}

std::span<const std::uint8_t> InflateAhead::read() {
  if (ended_) return {};
  std::unique_lock lock(mutex_);
  if (held_) {
    spare_.push_back(std::move(current_));
    held_ = false;
    changed_.notify_all();
  }
  changed_.wait(lock, [this] { return !ready_.empty() || failure_; });
  if (ready_.empty()) std::rethrow_exception(failure_);
  current_ = std::move(ready_.front());
  ready_.pop_front();
  held_ = true;
  consumed_ = current_.consumed;
  ended_ = current_.bytes.empty();
  return current_.bytes;
}

}  // namespace vorlen
