#include "local/gzip_writer.h"

#include <libdeflate.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/interrupt.h"

namespace vorlen {

namespace {

constexpr int LEVEL = 9;

// An empty stored block after a block's last byte: its header fills the
// padding bits (or the byte after them) and brings the stream back to a byte
// boundary, where the next block's deflate data starts.
constexpr std::uint8_t ALIGNING_BLOCK[] = {0x00, 0x00, 0xff, 0xff};

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

Compressor new_compressor() {
  Compressor compressor(libdeflate_alloc_compressor(LEVEL));
  if (!compressor) throw Failure("cannot set up the compressor: out of memory");
  return compressor;
}

// One piece of the stream: its input, then its deflate data and the CRC of
// the input once compressed.
struct Block {
  explicit Block(std::size_t capacity)
      : input(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)),
        output_capacity(libdeflate_deflate_compress_bound(nullptr, capacity) + 1 +
                        sizeof ALIGNING_BLOCK),
        output(std::make_unique_for_overwrite<std::uint8_t[]>(output_capacity)) {}

  std::unique_ptr<std::uint8_t[]> input;
  std::size_t input_size = 0;
  std::size_t output_capacity;
  std::unique_ptr<std::uint8_t[]> output;
  std::size_t output_size = 0;
  std::uint32_t crc = 0;
  bool last = false;
  bool done = false;
};

struct InflateEnd {
  void operator()(z_stream* z) const noexcept { inflateEnd(z); }
};

// libdeflate ends every stream with a final block and pads it to a byte.
// To let the next block's data follow, the final-block bit is cleared and an
// empty stored block realigns the stream. Finding that bit means walking the
// blocks, which only a decoder can do: zlib's inflate stops at each block
// boundary with Z_BLOCK and tells how many bits of the last byte it left.
void make_followable(Block& block) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw Failure("cannot set up the compressor: out of memory");
  std::unique_ptr<z_stream, InflateEnd> owner(&z);
  z.next_in = block.output.get();
  z.avail_in = static_cast<uInt>(block.output_size);

  std::uint8_t scratch[65536];
  std::uint64_t final_header_bit = 0;  // the first block's header is at bit 0
  std::uint64_t end_bit = 0;
  bool ended = false;
  for (;;) {
    z.next_out = scratch;
    z.avail_out = sizeof scratch;
    const int status = inflate(&z, Z_BLOCK);
    if (status == Z_STREAM_END) break;
    if (status != Z_OK) throw Failure("cannot compress: a block does not decode");
    if (z.data_type & 128) {
      const std::uint64_t bit =
          static_cast<std::uint64_t>(z.next_in - block.output.get()) * 8 - (z.data_type & 7);
      // 64: the block that just ended was the final one.
      if (z.data_type & 64) {
        end_bit = bit;
        ended = true;
      } else {
        final_header_bit = bit;
      }
    }
  }
  if (!ended || z.total_out != block.input_size || (end_bit + 7) / 8 != block.output_size)
    throw Failure("cannot compress: a block does not decode to its input");

  std::uint8_t* out = block.output.get();
  out[final_header_bit / 8] &= static_cast<std::uint8_t>(~(1u << (final_header_bit % 8)));
  const unsigned used_bits = static_cast<unsigned>(end_bit % 8);
  const unsigned free_bits = used_bits == 0 ? 0 : 8 - used_bits;
  if (used_bits != 0) out[end_bit / 8] &= static_cast<std::uint8_t>((1u << used_bits) - 1);
  // The stored block's 3-bit header goes into the padding when it fits,
  // else into one more zero byte.
  if (free_bits < 3) out[block.output_size++] = 0;
  std::memcpy(out + block.output_size, ALIGNING_BLOCK, sizeof ALIGNING_BLOCK);
  block.output_size += sizeof ALIGNING_BLOCK;
}

void compress_block(libdeflate_compressor* compressor, Block& block) {
  block.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, block.input.get(), block.input_size));
  block.output_size = libdeflate_deflate_compress(compressor, block.input.get(), block.input_size,
                                                  block.output.get(),
                                                  block.output_capacity - 1 - sizeof ALIGNING_BLOCK);
  if (block.output_size == 0) throw Failure("cannot compress: the output outgrew its bound");
  if (!block.last) make_followable(block);
}

void put_le32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Starts a thread that receives no asynchronous signal, so the handler runs
// on the calling thread and interrupts its blocking calls.
template <typename F>
std::jthread start_quiet_thread(F&& body) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::jthread thread;
  try {
    thread = std::jthread(std::forward<F>(body));
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

struct GzipWriter::State {
  GzipSink sink;
  std::size_t block_size;
  unsigned threads;
  std::size_t max_in_flight;

  std::vector<std::unique_ptr<Block>> blocks;  // every block ever made, reused
  std::vector<Block*> spare;
  Block* filling = nullptr;
  Compressor own_compressor;  // for blocks compressed on the calling thread
  bool header_written = false;
  bool finished = false;
  std::uint32_t crc = 0;
  std::uint64_t total = 0;

  // Shared with the compressing threads, under `lock`.
  std::mutex lock;
  std::condition_variable_any work_ready;
  std::condition_variable_any block_done;
  std::deque<Block*> to_compress;
  std::exception_ptr failure;

  std::deque<Block*> in_flight;  // submitted blocks in stream order
  // Last member: destroyed first, so the threads stop before what they use.
  std::vector<std::jthread> workers;

  ~State() noexcept {
    for (std::jthread& worker : workers) worker.request_stop();
  }

  void work(std::stop_token stop) {
    try {
      Compressor compressor = new_compressor();
      for (;;) {
        Block* block = nullptr;
        {
          std::unique_lock held(lock);
          work_ready.wait(held, stop, [&] { return !to_compress.empty() || failure; });
          if (stop.stop_requested() || failure) return;
          block = to_compress.front();
          to_compress.pop_front();
        }
        // An interrupt stops the work here; the calling thread notices the
        // signal itself and reports it.
        if (interrupt_signal() != 0) return;
        compress_block(compressor.get(), *block);
        {
          std::lock_guard held(lock);
          block->done = true;
        }
        block_done.notify_all();
      }
    } catch (...) {
      {
        std::lock_guard held(lock);
        if (!failure) failure = std::current_exception();
      }
      block_done.notify_all();
      work_ready.notify_all();
    }
  }

  Block* take_block() {
    while (in_flight.size() >= max_in_flight) write_oldest();
    Block* block = nullptr;
    if (!spare.empty()) {
      block = spare.back();
      spare.pop_back();
    } else {
      blocks.push_back(std::make_unique<Block>(block_size));
      block = blocks.back().get();
    }
    block->input_size = 0;
    block->output_size = 0;
    block->last = false;
    block->done = false;
    return block;
  }

  void emit(const std::uint8_t* data, std::size_t size) {
    if (!header_written) {
      // No name, no time, "maximum compression", Unix.
      static constexpr std::uint8_t HEADER[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
      header_written = true;
      sink(HEADER, sizeof HEADER);
    }
    if (size > 0) sink(data, size);
  }

  void write_block(Block* block) {
    emit(block->output.get(), block->output_size);
    crc = static_cast<std::uint32_t>(
        crc32_combine(crc, block->crc, static_cast<z_off_t>(block->input_size)));
    spare.push_back(block);
  }

  // Waits for the oldest submitted block and writes it. The wait wakes now
  // and then to notice a signal, which only sets a flag.
  void write_oldest() {
    Block* block = in_flight.front();
    {
      std::unique_lock held(lock);
      while (!block->done && !failure) {
        block_done.wait_for(held, std::chrono::milliseconds(50));
        throw_if_interrupted();
      }
      if (failure) std::rethrow_exception(failure);
    }
    in_flight.pop_front();
    write_block(block);
  }

  // Writes the blocks at the front that are already compressed.
  void write_ready() {
    for (;;) {
      if (in_flight.empty()) return;
      {
        std::lock_guard held(lock);
        if (failure) std::rethrow_exception(failure);
        if (!in_flight.front()->done) return;
      }
      write_oldest();
    }
  }

  void compress_here(Block* block) {
    if (!own_compressor) own_compressor = new_compressor();
    compress_block(own_compressor.get(), *block);
  }

  void submit(Block* block) {
    throw_if_interrupted();
    if (threads <= 1) {
      compress_here(block);
      write_block(block);
      return;
    }
    if (workers.empty()) {
      for (unsigned i = 0; i < threads; ++i)
        workers.push_back(start_quiet_thread([this](std::stop_token stop) { work(stop); }));
    }
    {
      std::lock_guard held(lock);
      to_compress.push_back(block);
    }
    in_flight.push_back(block);
    work_ready.notify_one();
    write_ready();
  }
};

GzipWriter::GzipWriter(GzipSink sink, GzipOptions options) : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
  // zlib counts a block's bytes in 32 bits when it walks the block.
  state_->block_size = std::clamp<std::size_t>(options.block_size, 1, std::size_t{1} << 30);
  state_->threads = options.threads != 0 ? options.threads : available_cores();
  // Two blocks per thread keep every thread busy while the oldest is written.
  state_->max_in_flight = 2 * static_cast<std::size_t>(state_->threads);
}

GzipWriter::~GzipWriter() noexcept = default;

void GzipWriter::write(const void* data, std::size_t size) {
  State& s = *state_;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    if (s.filling == nullptr) s.filling = s.take_block();
    const std::size_t room = s.block_size - s.filling->input_size;
    const std::size_t taken = std::min(room, size);
    std::memcpy(s.filling->input.get() + s.filling->input_size, bytes, taken);
    s.filling->input_size += taken;
    s.total += taken;
    bytes += taken;
    size -= taken;
    if (s.filling->input_size == s.block_size) {
      Block* full = s.filling;
      s.filling = nullptr;
      s.submit(full);
    }
  }
}

void GzipWriter::finish() {
  State& s = *state_;
  if (s.finished) return;
  throw_if_interrupted();
  // The last block, possibly empty, keeps its final-block bit. It is
  // compressed here while the threads finish the others.
  Block* last = s.filling != nullptr ? s.filling : s.take_block();
  s.filling = nullptr;
  last->last = true;
  s.compress_here(last);
  while (!s.in_flight.empty()) s.write_oldest();
  s.write_block(last);

  std::uint8_t trailer[8];
  put_le32(trailer, s.crc);
  put_le32(trailer + 4, static_cast<std::uint32_t>(s.total));  // the size modulo 2^32
  s.emit(trailer, sizeof trailer);
  s.finished = true;
}

}  // namespace vorlen
