// Inflating gzip data on a thread of its own, a few blocks ahead of the
// reader, so that inflating and using the inflated bytes share two cores.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "install/gzip_reader.h"

namespace vorlen {

// Reads like GzipReader. The inflating thread is stopped and joined when
// this object ends, whatever happened; its failures are raised by read().
// At most a few blocks of inflated data are held at a time.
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

  void run(const std::stop_token& stop, CompressedInput input, const std::string& name);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Block> ready_;  // inflated, in order; an empty block ends the data
  std::vector<Block> spare_;  // emptied blocks to fill again
  std::exception_ptr failure_;  // follows the ready blocks
  bool held_ = false;  // a block is out with the reader
  bool ended_ = false;  // the reader has had the end of the data
  Block current_;
  std::uint64_t consumed_ = 0;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace vorlen
