#include "local/deflate_piece.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>

#include "core/errors.h"

namespace vorlen {

namespace {

// The stretch of input judged at a time. Tar puts each file's data after a
// 512-byte header; 4 KiB is small enough that only the stretches around a
// header go to the compressor when a media file meets a program, and large
// enough that random bytes read as random (their histogram is flat).
constexpr std::size_t SEGMENT = 4096;

// Judged in bits per byte, corrected for the sample size. Random bytes give
// 8.00 here with a spread of about 0.005; an optimal code for bytes at 7.9
// would save 1.3%, but Huffman codes of whole bits save nothing until some
// byte values come twice as often as others, and the compressors find no
// matches in such bytes either. So at or above this, storing costs nothing
// against level 9 but the few bytes that frame the stored blocks.
constexpr double STORE_AT_ENTROPY = 7.9;

// A shorter stored stretch costs more than it saves: ending the compressed
// data before it and starting again after it costs a block header and the
// compressor's history, and level 9 on a few KiB is quick.
constexpr std::size_t MIN_STORED_RUN = 16 * 1024;

constexpr std::size_t STORED_BLOCK_MAX = 65535;

// An empty stored block after a run's last byte: its header fills the
// padding bits (or the byte after them) and brings the stream back to a byte
// boundary, where the next run's data starts.
constexpr std::uint8_t ALIGNING_BLOCK[] = {0x00, 0x00, 0xff, 0xff};

// c * log2(c) for every count a segment can hold.
const std::array<float, SEGMENT + 1>& count_log_table() {
  static const std::array<float, SEGMENT + 1> table = [] {
    std::array<float, SEGMENT + 1> t{};
    for (std::size_t c = 1; c <= SEGMENT; ++c) t[c] = static_cast<float>(c * std::log2(c));
    return t;
  }();
  return table;
}

// Output bytes of `size` input bytes as stored blocks (at least one block).
std::size_t stored_size(std::size_t size) {
  return size + 5 * std::max<std::size_t>(1, (size + STORED_BLOCK_MAX - 1) / STORED_BLOCK_MAX);
}

// Stored blocks start on a byte boundary, which every run here ends on:
// the 3 header bits and the padding after them make one byte.
std::size_t store_run(const std::uint8_t* input, std::size_t size, std::uint8_t* out, bool last_block) {
  std::uint8_t* at = out;
  do {
    const std::size_t length = std::min(size, STORED_BLOCK_MAX);
    const bool end = last_block && length == size;
    *at++ = end ? 1 : 0;
    at[0] = static_cast<std::uint8_t>(length);
    at[1] = static_cast<std::uint8_t>(length >> 8);
    at[2] = static_cast<std::uint8_t>(~length);
    at[3] = static_cast<std::uint8_t>(~length >> 8);
    at += 4;
    std::memcpy(at, input, length);
    at += length;
    input += length;
    size -= length;
  } while (size > 0);
  return static_cast<std::size_t>(at - out);
}

struct InflateEnd {
  void operator()(z_stream* z) const noexcept { inflateEnd(z); }
};

// libdeflate ends every stream with a final block and pads it to a byte.
// To let the next run's data follow, the final-block bit is cleared and an
// empty stored block realigns the stream. Finding that bit means walking the
// blocks, which only a decoder can do: zlib's inflate stops at each block
// boundary with Z_BLOCK and tells how many bits of the last byte it left.
// Needs room for 5 more bytes after `size`.
void make_followable(std::uint8_t* out, std::size_t& size, std::size_t input_size) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw Failure("cannot set up the compressor: out of memory");
  std::unique_ptr<z_stream, InflateEnd> owner(&z);
  z.next_in = out;
  z.avail_in = static_cast<uInt>(size);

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
      const std::uint64_t bit = static_cast<std::uint64_t>(z.next_in - out) * 8 - (z.data_type & 7);
      // 64: the block that just ended was the final one.
      if (z.data_type & 64) {
        end_bit = bit;
        ended = true;
      } else {
        final_header_bit = bit;
      }
    }
  }
  if (!ended || z.total_out != input_size || (end_bit + 7) / 8 != size)
    throw Failure("cannot compress: a block does not decode to its input");

  out[final_header_bit / 8] &= static_cast<std::uint8_t>(~(1u << (final_header_bit % 8)));
  const unsigned used_bits = static_cast<unsigned>(end_bit % 8);
  const unsigned free_bits = used_bits == 0 ? 0 : 8 - used_bits;
  if (used_bits != 0) out[end_bit / 8] &= static_cast<std::uint8_t>((1u << used_bits) - 1);
  // The stored block's 3-bit header goes into the padding when it fits,
  // else into one more zero byte.
  if (free_bits < 3) out[size++] = 0;
  std::memcpy(out + size, ALIGNING_BLOCK, sizeof ALIGNING_BLOCK);
  size += sizeof ALIGNING_BLOCK;
}

// Never more than the run stored: what level 9 cannot fit in that room
// (less the 5 bytes that may realign it) is stored after all.
std::size_t compress_run(libdeflate_compressor* compressor, const std::uint8_t* input,
                         std::size_t size, std::uint8_t* out, bool last_block) {
  const std::size_t room = stored_size(size) - (last_block ? 0 : 1 + sizeof ALIGNING_BLOCK);
  std::size_t written = libdeflate_deflate_compress(compressor, input, size, out, room);
  if (written == 0) return store_run(input, size, out, last_block);
  if (!last_block) make_followable(out, written, size);
  return written;
}

struct DeflateEnd {
  void operator()(z_stream* z) const noexcept { deflateEnd(z); }
};

// libdeflate keeps no history between calls, so a run that repeats bytes
// from before it goes through zlib at level 9, with the window before the
// run set as its dictionary. A sync flush ends the run on a byte boundary
// with an empty stored block, as make_followable does. Never more than the
// run stored.
std::size_t compress_run_with_history(const std::uint8_t* input, std::size_t size,
                                      const std::uint8_t* window, std::size_t window_size,
                                      std::uint8_t* out, bool last_block) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Failure("cannot set up the compressor: out of memory");
  std::unique_ptr<z_stream, DeflateEnd> owner(&z);
  if (window_size > 0 &&
      deflateSetDictionary(&z, window, static_cast<uInt>(window_size)) != Z_OK)
    throw Failure("cannot set up the compressor: out of memory");
  const std::size_t room = stored_size(size);
  z.next_in = const_cast<Bytef*>(input);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(room);
  const int status = deflate(&z, last_block ? Z_FINISH : Z_SYNC_FLUSH);
  // A sync flush is complete only if it left room unused.
  const bool whole = last_block ? status == Z_STREAM_END : status == Z_OK && z.avail_out > 0;
  if (!whole || z.avail_in != 0) return store_run(input, size, out, last_block);
  return room - z.avail_out;
}

// Every GRID-th position of the window is indexed by its next 8 bytes, and
// every position of a flat segment is looked up: so each copy of 15 bytes or
// more (8 + GRID - 1) within the window is found, and shorter ones often.
// A hit is checked against the bytes themselves, so random data, where
// 8-byte repeats do not happen, finds none.
constexpr std::size_t GRID = 8;
constexpr unsigned TABLE_BITS = 13;

// A flat segment with this many bytes copied from within the window goes
// through the compressor: each such copy shrinks to a few bytes, which is
// more than the compressed block's header and the switch cost.
constexpr std::size_t REPEATED_TO_COMPRESS = 64;

constexpr std::ptrdiff_t NO_SOURCE = PTRDIFF_MAX;

// The copies found in one segment: how many of its bytes, and the earliest
// byte copied from (relative to the block's start; negative in the history).
struct SegmentCopies {
  std::size_t bytes = 0;
  std::ptrdiff_t earliest_source = NO_SOURCE;
};

std::uint64_t load64(const std::uint8_t* at) {
  std::uint64_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

std::size_t slot_of(std::uint64_t key) {
  return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15) >> (64 - TABLE_BITS));
}

// Finds, for each flat segment, the bytes that repeat bytes up to
// DEFLATE_WINDOW before them: in the block, across segment and stretch
// boundaries, or in the history before it.
std::vector<SegmentCopies> find_copies(const std::uint8_t* input, std::size_t size,
                                       std::size_t history, const std::vector<bool>& flat) {
  const std::uint8_t* base = input - history;
  const std::size_t total = history + size;
  std::vector<SegmentCopies> copies(flat.size());
  if (total < 8) return copies;
  const std::size_t last_key = total - 8;  // the last position with 8 bytes after it

  std::vector<std::uint64_t> keys(std::size_t{1} << TABLE_BITS, 0);
  std::vector<std::size_t> positions(std::size_t{1} << TABLE_BITS, SIZE_MAX);
  std::size_t next_grid = 0;  // positions before it are indexed
  auto index_to = [&](std::size_t end) {
    for (; next_grid < end && next_grid <= last_key; next_grid += GRID) {
      const std::uint64_t key = load64(base + next_grid);
      const std::size_t slot = slot_of(key);
      keys[slot] = key;
      positions[slot] = next_grid;
    }
  };
  // Attributes the copy of `length` bytes at `at` from `from` to the
  // segments it covers.
  auto note_copy = [&](std::size_t at, std::size_t from, std::size_t length) {
    for (std::size_t end = at + length; at < end;) {
      const std::size_t s = (at - history) / SEGMENT;
      const std::size_t piece = std::min(end, history + (s + 1) * SEGMENT) - at;
      copies[s].bytes += piece;
      copies[s].earliest_source = std::min(
          copies[s].earliest_source, static_cast<std::ptrdiff_t>(from) - static_cast<std::ptrdiff_t>(history));
      at += piece;
      from += piece;
    }
  };

  index_to(history);
  std::size_t at = history;
  for (std::size_t s = 0; s < flat.size(); ++s) {
    const std::size_t end = history + std::min(size, (s + 1) * SEGMENT);
    if (!flat[s]) {
      at = std::max(at, end);
      index_to(at);
      continue;
    }
    const std::size_t stop = std::min(end, last_key + 1);
    while (at < stop) {
      index_to(at);
      const std::uint64_t key = load64(base + at);
      const std::size_t slot = slot_of(key);
      const std::size_t from = positions[slot];
      if (keys[slot] != key || from == SIZE_MAX || at - from > DEFLATE_WINDOW) {
        ++at;
        continue;
      }
      std::size_t length = 8;
      while (at + length < total && base[from + length] == base[at + length]) ++length;
      note_copy(at, from, length);
      at += length;
    }
    at = std::max(at, end);
  }
  return copies;
}

void append_run(PiecePlan& plan, std::size_t size, bool stored, bool with_history) {
  if (size == 0) return;
  if (!plan.empty() && plan.back().stored == stored && plan.back().with_history == with_history)
    plan.back().size += size;
  else
    plan.push_back({size, stored, with_history});
}

// Adds the compressed segments [first, end): with history as far as copies
// reach back before the first one, directly after that. The cut is the
// first segment from which no copy reaches back across it.
void append_compressed(PiecePlan& plan, std::size_t first, std::size_t end, std::size_t size,
                       const std::vector<SegmentCopies>& copies) {
  const auto bytes_of = [&](std::size_t from, std::size_t to) {
    return std::min(size, to * SEGMENT) - std::min(size, from * SEGMENT);
  };
  std::vector<std::ptrdiff_t> reach(end - first + 1, NO_SOURCE);  // earliest source from s on
  for (std::size_t s = end; s > first; --s)
    reach[s - 1 - first] = std::min(reach[s - first], copies[s - 1].earliest_source);
  std::size_t cut = first;
  while (cut < end && reach[cut - first] < static_cast<std::ptrdiff_t>(cut * SEGMENT)) ++cut;
  append_run(plan, bytes_of(first, cut), false, true);
  append_run(plan, bytes_of(cut, end), false, false);
}

}  // namespace

double byte_entropy(const std::uint8_t* input, std::size_t size) {
  if (size == 0) return 0;
  // Four tables, so that runs of one byte value do not wait on one counter.
  std::uint32_t counts[4][256] = {};
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    ++counts[0][input[i]];
    ++counts[1][input[i + 1]];
    ++counts[2][input[i + 2]];
    ++counts[3][input[i + 3]];
  }
  for (; i < size; ++i) ++counts[0][input[i]];

  const auto& table = count_log_table();
  double sum = 0;
  unsigned seen = 0;
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint32_t c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
    if (c == 0) continue;
    ++seen;
    sum += c <= SEGMENT ? table[c] : c * std::log2(static_cast<double>(c));
  }
  const double n = static_cast<double>(size);
  // Miller and Madow's correction: a sample's histogram looks less flat than
  // its source by about (values seen - 1) / (2 n ln 2) bits.
  return std::log2(n) - sum / n + (seen - 1) / (2 * n * std::numbers::ln2);
}

PiecePlan plan_piece(const std::uint8_t* input, std::size_t size, std::size_t history) {
  const std::size_t segments = (size + SEGMENT - 1) / SEGMENT;
  std::vector<bool> flat(segments);
  for (std::size_t s = 0; s < segments; ++s) {
    const std::size_t length = std::min(SEGMENT, size - s * SEGMENT);
    // A short tail is too small a sample to judge; it goes with the
    // compressed data.
    flat[s] = length == SEGMENT && byte_entropy(input + s * SEGMENT, length) >= STORE_AT_ENTROPY;
  }
  // A flat histogram still hides copies: random bytes repeated within
  // deflate's window shrink to almost nothing.
  const std::vector<SegmentCopies> copies =
      find_copies(input, size, std::min(history, DEFLATE_WINDOW), flat);
  for (std::size_t s = 0; s < segments; ++s)
    if (copies[s].bytes >= REPEATED_TO_COMPRESS) flat[s] = false;
  for (std::size_t s = 0; s < segments;) {
    std::size_t end = s;
    while (end < segments && flat[end]) ++end;
    if (end - s < MIN_STORED_RUN / SEGMENT) std::fill(flat.begin() + s, flat.begin() + end, false);
    s = end + 1;
  }

  PiecePlan plan;
  for (std::size_t s = 0; s < segments;) {
    std::size_t end = s;
    while (end < segments && flat[end] == flat[s]) ++end;
    if (flat[s])
      append_run(plan, std::min(size, end * SEGMENT) - s * SEGMENT, true, false);
    else
      append_compressed(plan, s, end, size, copies);
    s = end;
  }
  return plan;
}

std::size_t deflate_piece(libdeflate_compressor* compressor, const std::uint8_t* input,
                          std::size_t size, std::size_t history, const PiecePlan& plan,
                          std::vector<std::uint8_t>& output, bool last) {
  history = std::min(history, DEFLATE_WINDOW);
  std::size_t planned = 0;
  std::size_t bound = stored_size(0);  // an empty final block
  for (const PieceRun& run : plan) {
    planned += run.size;
    bound += stored_size(run.size);
  }
  if (planned != size) throw Failure("cannot compress: the plan does not cover the block");
  if (output.size() < bound) output.resize(bound);

  std::uint8_t* out = output.data();
  std::size_t written = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PieceRun& run = plan[i];
    const bool last_block = last && i + 1 == plan.size();
    if (run.size == 0 && !last_block) continue;
    if (run.stored) {
      written += store_run(input + at, run.size, out + written, last_block);
    } else if (run.with_history) {
      const std::size_t window = std::min(DEFLATE_WINDOW, history + at);
      written += compress_run_with_history(input + at, run.size, input + at - window, window,
                                           out + written, last_block);
    } else {
      written += compress_run(compressor, input + at, run.size, out + written, last_block);
    }
    at += run.size;
  }
  // An empty stream still needs its final block.
  if (plan.empty() && last) written = compress_run(compressor, input, 0, out, true);
  return written;
}

}  // namespace vorlen
