// Bytes that arrive on an operation's thread, read as one stream by a
// worker of their own: the worker's reading keeps pace with the arrival
// and the operation's thread only copies. The worker is stopped and joined
// when the feed ends, whatever happened.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <span>

#include "core/gzip_reader.h"
#include "core/worker.h"

namespace vorlen {

class ByteFeed {
 public:
  // Starts a worker running `reader` on the bytes fed; its input gives 0
  // once the feed is closed and raises the failure the feed was cut with.
  explicit ByteFeed(std::function<void(CompressedInput)> reader);
  ByteFeed(const ByteFeed&) = delete;
  ByteFeed& operator=(const ByteFeed&) = delete;

  // False when the system refused the thread: nothing fed is read.
  bool started() const { return started_; }

  // Queues a copy of `bytes`, waiting while the reader is a few pieces
  // behind. Raises the reader's failure once it has one.
  void feed(std::span<const std::uint8_t> bytes);

  // Waits until the reader has taken every byte fed so far, and raises its
  // failure if it has one.
  void catch_up();

  // The reader's failure so far, without waiting.
  std::exception_ptr failure() const { return crew_.failure(); }

  // Ends the feed: closed when `cause` is null, else cut with it. Waits for
  // the reader to end, then raises its failure (the cause itself when the
  // reader wanted bytes past the cut).
  void finish(std::exception_ptr cause);

 private:
  using Piece = std::vector<std::uint8_t>;
  void read_pieces();

  std::function<void(CompressedInput)> reader_;
  Crew crew_;
  Channel<Piece> pieces_;
  BlockPool spare_;
  Workers workers_{crew_};  // last: stopped and joined before the rest goes
  bool started_ = false;
};

}  // namespace vorlen
