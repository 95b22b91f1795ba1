// Inflating gzip data on a thread of its own, a few blocks ahead of the
// reader, so that inflating and using the inflated bytes share two cores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/worker.h"
#include "core/gzip_reader.h"

namespace vorlen {

// Reads like GzipReader. The inflating thread is stopped and joined when
// this object ends, whatever happened; its failures are raised by read().
// At most a few blocks of inflated data are held at a time. When the
// system refuses the thread, the data is inflated by read() itself.
class InflateAhead {
 public:
  InflateAhead(CompressedInput input, std::string name);
  ~InflateAhead() = default;
  InflateAhead(const InflateAhead&) = delete;
  InflateAhead& operator=(const InflateAhead&) = delete;

  // The next piece of inflated data, valid until the next call; empty once
  // the last member has ended.
  std::span<const std::uint8_t> read();

  // Compressed bytes behind the pieces handed out so far.
  std::uint64_t consumed() const { return consumed_; }

 private:
  struct Block {
    std::vector<std::uint8_t> bytes;
    std::uint64_t consumed = 0;  // compressed bytes read once it was inflated
  };

  void run();

  CompressedInput input_;
  std::string name_;
  std::optional<GzipReader> here_;  // when no thread could start
  Block current_;
  bool ended_ = false;  // the reader has had the end of the data
  std::uint64_t consumed_ = 0;
  // Compressed bytes read in all: set by the thread before it closes `ready_`,
  // read by the reader once the channel says it was closed.
  std::uint64_t consumed_at_end_ = 0;
  Crew crew_;
  Channel<Block> ready_;  // inflated, in order; closed after the last block
  BlockPool spare_;       // emptied blocks to fill again
  Workers workers_{crew_};  // last: stopped and joined before the rest goes
};

}  // namespace vorlen
