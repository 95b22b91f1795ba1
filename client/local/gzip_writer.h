// One gzip member written from a stream of bytes, compressed at level 9 in
// blocks on every CPU this process may use, with bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "local/deflate_piece.h"

namespace vorlen {

// Input bytes per compressed block: large enough that restarting the
// compressor's history at each block costs almost nothing in size.
inline constexpr std::size_t GZIP_BLOCK_SIZE = 4 * 1048576;

// How a GzipWriter splits and spreads its work.
struct GzipOptions {
  std::size_t block_size = GZIP_BLOCK_SIZE;  // input bytes per block (at least 1)
  unsigned threads = 0;                      // compressing threads; 0: one per usable CPU
};

// Receives the compressed bytes in order, always on the thread that calls
// GzipWriter; it throws to stop the writing.
using GzipSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

// Owns the compressing threads. A failure in any thread, or an interrupt
// signal, stops them all and is thrown once from write() or finish(). A
// thread the system refuses means fewer threads, or none: the calling
// thread then compresses.
class GzipWriter {
 public:
  explicit GzipWriter(GzipSink sink, GzipOptions options = {});
  ~GzipWriter() noexcept;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Adds `size` bytes to the stream.
  void write(const void* data, std::size_t size);

  // Compresses what is left and writes the trailer; the member is complete
  // when this returns.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorlen
