#include "local/deflate_piece.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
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

void append_run(PiecePlan& plan, std::size_t size, bool stored) {
  if (!plan.empty() && plan.back().stored == stored)
    plan.back().size += size;
  else
    plan.push_back({size, stored});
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

// Gear hashing: each byte shifts the hash one bit and adds the byte's
// random word, so the top bits depend on the last 64 bytes only. Positions
// whose top bits are zero, one in 32, are chosen by content alone, and the
// same 64 bytes give the same hash wherever they come again.
constexpr std::array<std::uint64_t, 256> GEAR = [] {
  std::array<std::uint64_t, 256> gear{};
  std::uint64_t state = 0x9e3779b97f4a7c15;  // splitmix64
  for (std::uint64_t& word : gear) {
    state += 0x9e3779b97f4a7c15;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    word = z ^ (z >> 31);
  }
  return gear;
}();
constexpr unsigned ANCHOR_SHIFT = 59;

// Deflate looks back this far for copies.
constexpr std::size_t WINDOW = 32768;

// Chosen positions whose last 64 bytes came before within the window; about
// one in 32 positions is chosen, so this many mark a copy of some 100 bytes
// or more, which deflate would shrink to a few.
constexpr unsigned REPEATS_TO_COMPRESS = 4;

// Unmarks the segments from `first` to `end` (all judged flat) in which
// content repeats within deflate's window. A miss costs nothing but a
// little size; a false hit needs two 64-bit hashes to agree by chance.
void clear_repeating_segments(const std::uint8_t* input, std::size_t first, std::size_t end,
                              std::vector<bool>& flat) {
  struct Seen {
    std::uint64_t hash;
    std::size_t position;  // 0: empty
  };
  constexpr std::size_t SLOTS = 4096;
  std::vector<Seen> seen(SLOTS);
  std::uint64_t hash = 0;
  const std::uint8_t* start = input + first * SEGMENT;
  for (std::size_t s = first; s < end; ++s) {
    unsigned repeats = 0;
    const std::size_t base = (s - first) * SEGMENT;
    for (std::size_t i = 0; i < SEGMENT; ++i) {
      hash = (hash << 1) + GEAR[start[base + i]];
      if ((hash >> ANCHOR_SHIFT) != 0) continue;
      const std::size_t position = base + i + 1;
      Seen& slot = seen[(hash >> 20) % SLOTS];
      if (slot.hash == hash && slot.position != 0 && position - slot.position <= WINDOW) ++repeats;
      slot = {hash, position};
    }
    if (repeats >= REPEATS_TO_COMPRESS) flat[s] = false;
  }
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

PiecePlan plan_piece(const std::uint8_t* input, std::size_t size) {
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
  for (std::size_t s = 0; s < segments;) {
    std::size_t end = s;
    while (end < segments && flat[end]) ++end;
    if (end - s >= MIN_STORED_RUN / SEGMENT) clear_repeating_segments(input, s, end, flat);
    s = end + 1;
  }

  PiecePlan judged;
  for (std::size_t s = 0; s < segments; ++s)
    append_run(judged, std::min(SEGMENT, size - s * SEGMENT), flat[s]);
  PiecePlan plan;
  for (const PieceRun& run : judged) append_run(plan, run.size, run.stored && run.size >= MIN_STORED_RUN);
  return plan;
}

std::size_t deflate_piece(libdeflate_compressor* compressor, const std::uint8_t* input,
                          std::size_t size, const PiecePlan& plan,
                          std::vector<std::uint8_t>& output, bool last) {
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
    written += run.stored ? store_run(input + at, run.size, out + written, last_block)
                          : compress_run(compressor, input + at, run.size, out + written, last_block);
    at += run.size;
  }
  // An empty stream still needs its final block.
  if (plan.empty() && last) written = compress_run(compressor, input, 0, out, true);
  return written;
}

}  // namespace vorlen
