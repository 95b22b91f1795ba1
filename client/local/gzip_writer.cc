#include "local/gzip_writer.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/worker.h"
#include "local/deflate_piece.h"
#include "local/gzip_writer_testing.h"

namespace vorlen {

namespace {

constexpr int LEVEL = 9;

std::atomic<PiecePlanner> planner_for_testing{nullptr};

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

Compressor new_compressor() {
  Compressor compressor(libdeflate_alloc_compressor(LEVEL));
  if (!compressor) throw Failure("cannot set up the compressor: out of memory");
  return compressor;
}

// One piece of the stream: its input, after the end of the stream before it
// (deflate's window, so copies across blocks are found), then its deflate
// data and the CRC of the input once compressed.
struct Block {
  Block(std::size_t capacity, PiecePlanner plan)
      : buffer(std::make_unique_for_overwrite<std::uint8_t[]>(DEFLATE_WINDOW + capacity)),
        input(buffer.get() + DEFLATE_WINDOW),
        plan(plan) {}

  std::unique_ptr<std::uint8_t[]> buffer;
  std::uint8_t* input;
  std::size_t history = 0;  // bytes of the stream just before `input`
  std::size_t input_size = 0;
  PiecePlanner plan;
  std::vector<std::uint8_t> output;
  std::size_t output_size = 0;
  std::uint32_t crc = 0;
  bool last = false;
  bool done = false;
};

// Bytes that cannot shrink are stored; the rest goes through level 9.
void compress_block(libdeflate_compressor* compressor, Block& block) {
  block.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, block.input, block.input_size));
  block.output_size =
      deflate_piece(compressor, block.input, block.input_size, block.history,
                    block.plan(block.input, block.input_size, block.history), block.output, block.last);
}

void put_le32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

void set_piece_planner(PiecePlanner planner) { planner_for_testing = planner; }

// Blocks are compressed by workers while the calling thread fills the next
// ones and writes the finished ones in order. Every block's input and
// output stay allocated for reuse, so memory is the blocks in flight.
struct GzipWriter::State {
  GzipSink sink;
  std::size_t block_size;
  PiecePlanner plan;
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
  std::vector<std::uint8_t> tail;  // the stream's last bytes, up to DEFLATE_WINDOW

  std::deque<Block*> in_flight;  // submitted blocks in stream order
  bool workers_started = false;
  Crew crew;
  std::optional<Channel<Block*>> work_channel;        // to the workers
  std::optional<Channel<Block*>> compressed_channel;  // back, in any order
  Workers workers{crew};  // last: stopped and joined before the rest goes

  // A worker: compresses the blocks it is given and hands them back.
  void work() {
    Compressor compressor = new_compressor();
    while (std::optional<Block*> block = work_channel->receive()) {
      compress_block(compressor.get(), **block);
      compressed_channel->send(*block);
    }
  }

  // Starts the workers; as many as the system allows, possibly none, in
  // which case the blocks are compressed here.
  void start_workers() {
    workers_started = true;
    if (threads <= 1) return;
    work_channel.emplace(crew, max_in_flight);
    compressed_channel.emplace(crew, max_in_flight);
    for (unsigned i = 0; i < threads; ++i) {
      if (!workers.start([this] { work(); })) break;
    }
  }

  Block* take_block() {
    while (in_flight.size() >= max_in_flight) write_oldest();
    Block* block = nullptr;
    if (!spare.empty()) {
      block = spare.back();
      spare.pop_back();
    } else {
      blocks.push_back(std::make_unique<Block>(block_size, plan));
      block = blocks.back().get();
    }
    block->history = tail.size();
    if (!tail.empty()) std::memcpy(block->input - tail.size(), tail.data(), tail.size());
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
    emit(block->output.data(), block->output_size);
    crc = static_cast<std::uint32_t>(
        crc32_combine(crc, block->crc, static_cast<z_off_t>(block->input_size)));
    spare.push_back(block);
  }

  // Waits for the oldest submitted block and writes it. The blocks come
  // back in any order; each is marked done as it comes.
  void write_oldest() {
    Block* block = in_flight.front();
    while (!block->done) {
      std::optional<Block*> back = compressed_channel->receive();
      (*back)->done = true;
    }
    in_flight.pop_front();
    write_block(block);
  }

  // Writes the blocks at the front that are already compressed.
  void write_ready() {
    crew.throw_if_stopped();
    while (std::optional<Block*> back = compressed_channel->try_receive()) (*back)->done = true;
    while (!in_flight.empty() && in_flight.front()->done) write_oldest();
  }

  void compress_here(Block* block) {
    if (!own_compressor) own_compressor = new_compressor();
    compress_block(own_compressor.get(), *block);
  }

  // Keeps the end of the stream so far for the next block's history.
  void keep_tail(const Block& block) {
    const std::size_t kept = std::min(tail.size(), DEFLATE_WINDOW - std::min(DEFLATE_WINDOW, block.input_size));
    tail.erase(tail.begin(), tail.end() - static_cast<std::ptrdiff_t>(kept));
    const std::size_t taken = std::min(block.input_size, DEFLATE_WINDOW);
    tail.insert(tail.end(), block.input + block.input_size - taken, block.input + block.input_size);
  }

  void submit(Block* block) {
    throw_if_interrupted();
    keep_tail(*block);
    if (!workers_started) start_workers();
    if (workers.size() == 0) {
      compress_here(block);
      write_block(block);
      return;
    }
    in_flight.push_back(block);
    // Never waits: no more blocks are in flight than the channel holds.
    work_channel->send(block);
    write_ready();
  }
};

namespace {

// Bytes of blocks in flight at most, input and output together: what keeps
// packing's memory bounded on a machine with many cores.
constexpr std::size_t BLOCK_MEMORY_LIMIT = 96 * std::size_t{1048576};

}  // namespace

GzipWriter::GzipWriter(GzipSink sink, GzipOptions options) : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
  // zlib counts a block's bytes in 32 bits when it walks the block.
  const PiecePlanner posed = planner_for_testing;
  state_->plan = posed != nullptr ? posed : plan_piece;
  state_->block_size = std::clamp<std::size_t>(options.block_size, 1, std::size_t{1} << 30);
  const unsigned threads = options.threads != 0 ? options.threads : usable_cpus();
  // Two blocks per thread keep every thread busy while the oldest is
  // written; the filling block and the last one come on top.
  const std::size_t per_block = 2 * state_->block_size;
  const std::size_t affordable = std::max<std::size_t>(2, BLOCK_MEMORY_LIMIT / per_block - 2);
  state_->max_in_flight = std::min(2 * static_cast<std::size_t>(threads), affordable);
  // A thread with no block to work on would only wait.
  state_->threads = static_cast<unsigned>(std::min<std::size_t>(threads, state_->max_in_flight));
}

GzipWriter::~GzipWriter() noexcept = default;

void GzipWriter::write(const void* data, std::size_t size) {
  State& s = *state_;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    if (s.filling == nullptr) s.filling = s.take_block();
    const std::size_t room = s.block_size - s.filling->input_size;
    const std::size_t taken = std::min(room, size);
    std::memcpy(s.filling->input + s.filling->input_size, bytes, taken);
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
