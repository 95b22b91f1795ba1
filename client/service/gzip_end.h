// Where a body of unknown length ends. Without a length, a body ends when
// its connection closes, and a connection that breaks cleanly looks the
// same. Gzip data tells its own end: each member closes with its check
// value and length, so a body that begins as gzip is whole only when it
// ends exactly where a member ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/byte_feed.h"

namespace vorlen {

class GzipEndWatch {
 public:
  // Watches the bytes written to `file` (read again at the end when the
  // system refuses the watch a thread); failures name the file `name`.
  GzipEndWatch(std::filesystem::path file, std::string name);
  ~GzipEndWatch();
  GzipEndWatch(const GzipEndWatch&) = delete;
  GzipEndWatch& operator=(const GzipEndWatch&) = delete;

  // The next bytes of the body, in order. Raises ConnectionLost as soon as
  // gzip data turns out damaged.
  void take(std::span<const std::uint8_t> bytes);

  // The body ended. Raises ConnectionLost when it began as gzip data and
  // did not end where a gzip member ends, also when it ended inside the
  // first bytes of a gzip header; a body that is not gzip data is taken as
  // it came.
  void finish();

 private:
  void start_reading(std::span<const std::uint8_t> first);

  std::filesystem::path file_;
  std::string name_;
  std::string start_;  // the first bytes, until there are enough to tell
  bool decided_ = false;
  bool gzip_ = false;
  std::uint64_t taken_ = 0;
  std::unique_ptr<ByteFeed> feed_;
};

}  // namespace vorlen
