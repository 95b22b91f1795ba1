#include "local/deflate_piece.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorlen {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t KIB = 1024;

Bytes random_bytes(std::size_t size, unsigned seed = 1) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Registry-like text: compresses about 4 to 1.
Bytes text(std::size_t size, unsigned seed = 2) {
  std::mt19937 random(seed);
  static const char* const WORDS[] = {"[Software\\\\Wine\\\\", "Direct3D", "dword:", "\"Path\"=",
                                      "C:\\\\windows\\\\system32\\\\", "\n", "0000", "Fonts "};
  Bytes bytes;
  while (bytes.size() < size) {
    const char* word = WORDS[random() % 8];
    bytes.insert(bytes.end(), word, word + std::strlen(word));
  }
  bytes.resize(size);
  return bytes;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes repeat(const Bytes& unit, std::size_t size) {
  Bytes bytes;
  while (bytes.size() < size) bytes = bytes + unit;
  bytes.resize(size);
  return bytes;
}

// Random media with a 512-byte tar header (text and zeros) every 64 KiB.
Bytes media_in_tar(std::size_t files) {
  Bytes bytes;
  for (std::size_t i = 0; i < files; ++i) {
    Bytes header = text(100, static_cast<unsigned>(i));
    header.resize(512);
    bytes = bytes + header + random_bytes(64 * KIB - 512, static_cast<unsigned>(i));
  }
  return bytes;
}

TEST(ByteEntropy, ReadsRandomBytesAsEightBitsAtAnySize) {
  struct Row {
    const char* name;
    Bytes input;
    double low, high;
  };
  Bytes two_values(4096);
  for (std::size_t i = 0; i < two_values.size(); ++i) two_values[i] = i % 2 ? 'a' : 'b';
  const Row rows[] = {
      {"empty", {}, 0, 0},
      {"one value", Bytes(4096, 0), 0, 0.001},
      {"two values, evenly", two_values, 0.99, 1.01},
      {"random, 4 KiB", random_bytes(4096), 7.97, 8.03},
      {"random, 1 KiB", random_bytes(1024), 7.93, 8.07},
      {"random, 1 MiB", random_bytes(1 << 20), 7.99, 8.01},
      {"text", text(4096), 0, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const double bits = byte_entropy(row.input.data(), row.input.size());
    EXPECT_GE(bits, row.low);
    EXPECT_LE(bits, row.high);
  }
}

// The plan as a list of (size, stored) for comparing.
std::vector<std::pair<std::size_t, bool>> runs(const PiecePlan& plan) {
  std::vector<std::pair<std::size_t, bool>> out;
  for (const PieceRun& run : plan) out.emplace_back(run.size, run.stored);
  return out;
}

TEST(PlanPiece, StoresOnlyWhatCannotShrink) {
  struct Row {
    const char* name;
    Bytes input;
    std::vector<std::pair<std::size_t, bool>> expected;
  };
  const Bytes noise = random_bytes(256 * KIB, 5);
  Bytes cycle(256);
  for (unsigned i = 0; i < 256; ++i) cycle[i] = static_cast<std::uint8_t>(i);
  const Row rows[] = {
      {"empty", {}, {}},
      {"random", random_bytes(1 << 20), {{1 << 20, true}}},
      {"text", text(1 << 20), {{1 << 20, false}}},
      {"zeros", Bytes(1 << 20, 0), {{1 << 20, false}}},
      {"random between text, on segment bounds",
       text(8 * KIB) + random_bytes(64 * KIB) + text(8 * KIB),
       {{8 * KIB, false}, {64 * KIB, true}, {8 * KIB, false}}},
      // A 4 KiB segment half text, half random goes with the text.
      {"random between text, off segment bounds",
       text(10 * KIB) + random_bytes(64 * KIB) + text(8 * KIB),
       {{12 * KIB, false}, {60 * KIB, true}, {10 * KIB, false}}},
      {"a random stretch too short to pay for the switch",
       text(8 * KIB) + random_bytes(12 * KIB) + text(8 * KIB), {{28 * KIB, false}}},
      {"a random tail shorter than a segment", random_bytes(64 * KIB + 4000),
       {{64 * KIB, true}, {4000, false}}},
      {"a random block smaller than a segment", random_bytes(4000), {{4000, false}}},
      // Flat histograms that deflate still shrinks: copies within its window.
      {"random 4 KiB over and over", repeat(random_bytes(4 * KIB), 256 * KIB), {{256 * KIB, false}}},
      {"random 20 KiB twice",
       random_bytes(64 * KIB, 9) + Bytes(noise.begin(), noise.begin() + 20 * KIB) +
           Bytes(noise.begin(), noise.begin() + 20 * KIB) + random_bytes(64 * KIB, 10),
       {{84 * KIB, true}, {20 * KIB, false}, {64 * KIB, true}}},
      {"every byte value in turn", repeat(cycle, 64 * KIB), {{64 * KIB, false}}},
      // A copy from beyond the window is no help to deflate.
      {"random 8 KiB again after 40 KiB",
       Bytes(noise.begin(), noise.begin() + 8 * KIB) + random_bytes(32 * KIB, 11) +
           Bytes(noise.begin(), noise.begin() + 8 * KIB),
       {{48 * KIB, true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(runs(plan_piece(row.input.data(), row.input.size())), row.expected);
  }
}

TEST(PlanPiece, MediaInATarStoresAllButTheHeaders) {
  const Bytes input = media_in_tar(32);
  const PiecePlan plan = plan_piece(input.data(), input.size());
  std::size_t at = 0;
  std::size_t stored = 0;
  for (const PieceRun& run : plan) {
    if (run.stored) {
      stored += run.size;
      // No header inside a stored run.
      EXPECT_EQ(at / (64 * KIB), (at + run.size - 1) / (64 * KIB)) << at;
      EXPECT_NE(at % (64 * KIB), 0u) << at;
    }
    at += run.size;
  }
  EXPECT_EQ(at, input.size());
  EXPECT_GE(stored, input.size() * 9 / 10);
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

// Inflates `size` bytes of raw deflate data that should give `expected`
// bytes, with `dictionary` as the bytes before them; `ended` tells whether
// a final block was met.
Bytes inflate_raw(const Bytes& deflated, std::size_t size, std::size_t expected, bool* ended,
                  const Bytes& dictionary = {}) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  if (!dictionary.empty()) {
    EXPECT_EQ(inflateSetDictionary(&z, dictionary.data(), static_cast<uInt>(dictionary.size())), Z_OK);
  }
  Bytes out(expected + 1);
  z.next_in = const_cast<Bytef*>(deflated.data());
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_SYNC_FLUSH);
  *ended = status == Z_STREAM_END;
  EXPECT_TRUE(status == Z_STREAM_END || status == Z_OK || status == Z_BUF_ERROR) << status;
  EXPECT_EQ(z.avail_in, 0u);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

std::size_t level9_size(libdeflate_compressor* compressor, const Bytes& input) {
  Bytes out(libdeflate_deflate_compress_bound(compressor, input.size()));
  return libdeflate_deflate_compress(compressor, input.data(), input.size(), out.data(), out.size());
}

// zlib's raw deflate data at level 9, for bytes where zlib does better.
std::size_t zlib_level9_size(const Bytes& input) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(input.size())));
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  const std::size_t size = z.total_out;
  deflateEnd(&z);
  return size;
}

TEST(DeflatePiece, EndsOnAByteAndIsFinalOnlyWhenLast) {
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(9));
  const Bytes input = text(100 * KIB) + random_bytes(100 * KIB) + text(3000);
  const PiecePlan plan = plan_piece(input.data(), input.size());
  ASSERT_EQ(plan.size(), 3u);
  for (bool last : {false, true}) {
    SCOPED_TRACE(last ? "last" : "not last");
    Bytes out;
    const std::size_t size = deflate_piece(compressor.get(), input.data(), input.size(), 0, plan, out, last);
    bool ended = false;
    EXPECT_EQ(inflate_raw(out, size, input.size(), &ended), input);
    EXPECT_EQ(ended, last);
    if (!last) {
      // A byte boundary: the data ends with a stored block's LEN and NLEN,
      // or with a stored run's last bytes.
      EXPECT_EQ(out[size - 2] ^ out[size - 4], 0xff);
    }
  }
}

// Whatever the plan says, no run comes out larger than stored, and level
// 9's choice on the compressed runs loses almost nothing against level 9
// over the whole block.
TEST(DeflatePiece, NeverLargerThanStoredNorMuchLargerThanLevelNine) {
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(9));
  struct Row {
    const char* name;
    Bytes input;
    bool plan_all_compressed;
  };
  const Row rows[] = {
      {"random planned as compressed", random_bytes(300 * KIB), true},
      {"media in a tar", media_in_tar(40), false},
      {"text and media", text(500 * KIB) + media_in_tar(10) + text(700 * KIB) + random_bytes(1 << 20), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PiecePlan plan = row.plan_all_compressed ? PiecePlan{{row.input.size(), false}}
                                                   : plan_piece(row.input.data(), row.input.size());
    Bytes out;
    const std::size_t size =
        deflate_piece(compressor.get(), row.input.data(), row.input.size(), 0, plan, out, true);
    EXPECT_LE(size, row.input.size() + 5 * (row.input.size() / 65535 + 2 * plan.size()));

    const std::size_t level9 = level9_size(compressor.get(), row.input);
    EXPECT_LE(size, level9 + level9 / 1000);
    bool ended = false;
    EXPECT_EQ(inflate_raw(out, size, row.input.size(), &ended), row.input);
    EXPECT_TRUE(ended);
  }
}

// Random 48-byte units, each drawn from `pool` of them (or, with no pool,
// each new unit written twice in a row).
Bytes random_units(std::size_t size, std::size_t pool, unsigned seed) {
  std::mt19937 random(seed);
  const Bytes units = random_bytes(48 * std::max<std::size_t>(pool, 1), seed + 1);
  Bytes bytes;
  for (std::size_t n = 0; bytes.size() < size; ++n) {
    if (pool == 0) {
      const Bytes unit = random_bytes(48, seed + 2 + static_cast<unsigned>(n));
      bytes = bytes + unit + unit;
    } else {
      const auto at = units.begin() + static_cast<std::ptrdiff_t>(48 * (random() % pool));
      bytes.insert(bytes.end(), at, at + 48);
    }
  }
  bytes.resize(size);
  return bytes;
}

// Random bytes that come again within deflate's window go through level 9
// wherever the first copy lies: in the same stretch, behind a tar header,
// across a segment boundary, or before the block (its history). What is
// truly random is still stored.
TEST(DeflatePiece, CopiesOfRandomBytesShrinkAsMuchAsAtLevelNine) {
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(9));
  struct Row {
    const char* name;
    Bytes history;
    Bytes input;
  };
  const Bytes twin = random_bytes(24 * KIB, 21);
  Bytes header = text(100, 3);
  header.resize(512);
  const Bytes noise = random_bytes(64 * KIB, 22);
  // 2 KiB from 20 KiB back, across the boundary between the 8th and 9th
  // segments.
  Bytes across = noise;
  std::copy(noise.begin() + 11 * KIB, noise.begin() + 13 * KIB, across.begin() + 31 * KIB);
  const Row rows[] = {
      {"twin random runs", {}, twin + twin},
      {"twin random files in a tar", {}, header + twin + header + twin + header + random_bytes(40 * KIB, 23)},
      {"48-byte random units, each twice in a row", {}, random_units(256 * KIB, 0, 24)},
      {"48-byte random units from a pool of 256", {}, random_units(256 * KIB, 256, 25)},
      {"a copy across a segment boundary", {}, across},
      {"twin random files across a block's start", twin + header, twin + random_bytes(64 * KIB, 26)},
      {"48-byte random units across a block's start", random_units(32 * KIB, 256, 27),
       random_units(128 * KIB, 256, 27)},
      {"random", {}, random_bytes(1 << 20, 28)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The history as the end of the stream before the block.
    const Bytes stream = row.history + row.input;
    const std::uint8_t* input = stream.data() + row.history.size();
    const PiecePlan plan = plan_piece(input, row.input.size(), row.history.size());
    for (bool last : {false, true}) {
      SCOPED_TRACE(last ? "last" : "not last");
      Bytes out;
      const std::size_t size = deflate_piece(compressor.get(), input, row.input.size(),
                                             row.history.size(), plan, out, last);
      bool ended = false;
      EXPECT_EQ(inflate_raw(out, size, row.input.size(), &ended, row.history), row.input);
      EXPECT_EQ(ended, last);
      // Level 9 on the whole stream, less what it spends on the history.
      // Copies from before the block go through zlib, which libdeflate
      // beats by up to 1% on some bytes: they are held to zlib's level 9
      // when that is the larger.
      std::size_t level9 = level9_size(compressor.get(), stream) - level9_size(compressor.get(), row.history);
      if (!row.history.empty())
        level9 = std::max(level9, zlib_level9_size(stream) - zlib_level9_size(row.history));
      EXPECT_LE(size, level9 + level9 / 200);
    }
  }
}

TEST(DeflatePiece, RefusesAPlanThatDoesNotCoverTheBlock) {
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(9));
  const Bytes input = text(1000);
  Bytes out;
  EXPECT_ANY_THROW(deflate_piece(compressor.get(), input.data(), input.size(), 0, {{999, false}}, out, true));
}

}  // namespace
}  // namespace vorlen
