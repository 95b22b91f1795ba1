#include "local/gzip_writer.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/allocations_testing.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/scoped_temp.h"
#include "core/thread_limit_testing.h"
#include "local/deflate_piece.h"
#include "local/gzip_writer_testing.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t BLOCK = 65536;

enum class Kind { Random, Compressible, Incompressible };

// Words from a small vocabulary in random order: compresses, but each block
// is different. Highly compressible: one short line over and over.
// Incompressible: uniform random bytes.
std::string make_data(Kind kind, std::size_t size, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::string data;
  data.reserve(size + 16);
  static const char* const WORDS[] = {"wine ", "prefix ", "drive_c ", "system32\n", "dll ",
                                      "registry ", "\x00\x01\x02\x03", "HKEY_LOCAL_MACHINE ",
                                      "bottle ", "0x7fff\t"};
  while (data.size() < size) {
    switch (kind) {
      case Kind::Random:
        data += WORDS[random() % 10];
        break;
      case Kind::Compressible:
        data += "[Software\\\\Wine\\\\Drivers] 1700000000\n";
        break;
      case Kind::Incompressible:
        data.push_back(static_cast<char>(random()));
        break;
    }
  }
  data.resize(size);
  return data;
}

// Compresses `data`, handing it to the writer in pieces of varying sizes so
// that writes straddle block boundaries in every way.
std::string compress(const std::string& data, GzipOptions options) {
  std::string out;
  GzipWriter writer([&](const std::uint8_t* bytes, std::size_t size) {
    out.append(reinterpret_cast<const char*>(bytes), size);
  }, options);
  static const std::size_t PIECES[] = {1, 7, 4096, 65535, 3, 100000, 511};
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    const std::size_t piece = std::min(PIECES[i % std::size(PIECES)], data.size() - at);
    writer.write(data.data() + at, piece);
    at += piece;
  }
  writer.finish();
  return out;
}

// Inflates the first gzip member of `gz` with zlib, checking its CRC and
// length; `rest` receives the bytes after the member's trailer.
std::string inflate_first_member(const std::string& gz, std::string* rest) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int status = Z_OK;
  while (status == Z_OK) {
    char buffer[65536];
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  EXPECT_EQ(status, Z_STREAM_END) << (z.msg ? z.msg : "");
  rest->assign(reinterpret_cast<const char*>(z.next_in), z.avail_in);
  inflateEnd(&z);
  return out;
}

// Runs a shell command; returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  char buffer[65536];
  std::size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(GzipWriter, RoundTripsThroughEveryReader) {
  struct Row {
    const char* name;
    Kind kind;
    std::size_t size;
  };
  const Row rows[] = {
      {"empty", Kind::Random, 0},
      {"one byte", Kind::Random, 1},
      {"one byte short of a block", Kind::Random, BLOCK - 1},
      {"one block", Kind::Random, BLOCK},
      {"one byte over a block", Kind::Random, BLOCK + 1},
      {"many blocks", Kind::Random, 9 * BLOCK + 12345},
      {"compressible, one byte", Kind::Compressible, 1},
      {"compressible, one block", Kind::Compressible, BLOCK},
      {"compressible, one byte over", Kind::Compressible, BLOCK + 1},
      {"compressible, many blocks", Kind::Compressible, 9 * BLOCK + 12345},
      {"incompressible, one byte short", Kind::Incompressible, BLOCK - 1},
      {"incompressible, one block", Kind::Incompressible, BLOCK},
      {"incompressible, one byte over", Kind::Incompressible, BLOCK + 1},
      {"incompressible, many blocks", Kind::Incompressible, 9 * BLOCK + 12345},
  };
  TempDir tmp("vorlen-gzip-");
  const fs::path file = tmp.path() / "data.gz";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string data = make_data(row.kind, row.size);
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const std::string gz = compress(data, {BLOCK, threads});
      std::ofstream(file, std::ios::binary | std::ios::trunc) << gz;

      // One member: nothing follows the first member's trailer.
      std::string rest;
      EXPECT_EQ(inflate_first_member(gz, &rest), data);
      EXPECT_EQ(rest.size(), 0u);

      gzFile in = gzopen(file.c_str(), "rb");
      ASSERT_NE(in, nullptr);
      std::string read_back;
      char buffer[65536];
      int got = 0;
      while ((got = gzread(in, buffer, sizeof buffer)) > 0) read_back.append(buffer, got);
      EXPECT_EQ(got, 0);
      EXPECT_EQ(gzclose(in), Z_OK);
      EXPECT_EQ(read_back, data);

      EXPECT_EQ(run("gzip -t '" + file.string() + "' 2>&1"), std::make_pair(0, std::string()));
      auto [status, output] = run("gzip -dc '" + file.string() + "'");
      EXPECT_EQ(status, 0);
      EXPECT_EQ(output, data);
    }
  }
}

// Each block's deflate data ends at some bit of its last byte; every one of
// the eight cases must join cleanly with the next block.
TEST(GzipWriter, JoinsBlocksEndingAtAnyBit) {
  for (Kind kind : {Kind::Random, Kind::Compressible, Kind::Incompressible}) {
    const std::string data = make_data(kind, 3000, 7);
    for (std::size_t block = 1; block <= 100; ++block) {
      SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + ", block " +
                   std::to_string(block));
      std::string rest;
      ASSERT_EQ(inflate_first_member(compress(data, {block, 1}), &rest), data);
      ASSERT_EQ(rest.size(), 0u);
    }
  }
}

TEST(GzipWriter, ThreadsChangeNothingInTheOutput) {
  const std::string data = make_data(Kind::Random, 20 * BLOCK + 5);
  const std::string one = compress(data, {BLOCK, 1});
  for (unsigned threads : {2u, 4u, 16u}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(compress(data, {BLOCK, threads}), one);
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(GzipWriter, ThreadsTheSystemRefusesMeanFewerThreadsNotAFailure) {
  const std::string data = make_data(Kind::Random, 20 * BLOCK + 5);
  const std::string one = compress(data, {BLOCK, 1});
  // Address space just above what the process uses: room for the blocks,
  // none for new threads' stacks (only stacks kept from ended threads).
  EXPECT_TRUE(testing::holds_with_little_room(
      16 * 1048576, [&] { return compress(data, {BLOCK, 64}) == one; }));
}
#endif

TEST(GzipWriterMemory, BlocksInFlightStayBoundedHoweverManyThreadsAreAsked) {
  // Forty full blocks: more than the bound allows in flight at once.
  const std::string zeros(40 * GZIP_BLOCK_SIZE, '\0');
  std::uint64_t written = 0;
  const AllocationFigures figures = allocations_during([&] {
    GzipWriter writer([&](const std::uint8_t*, std::size_t size) { written += size; },
                      {GZIP_BLOCK_SIZE, 64});
    for (std::size_t at = 0; at < zeros.size(); at += 1048576) writer.write(zeros.data() + at, 1048576);
    writer.finish();
  });
  EXPECT_GT(written, 0u);
  EXPECT_LT(figures.peak_bytes, 112u * 1048576) << figures.peak_bytes / 1048576 << " MiB";
}

// Text much like a Wine registry: keys, quoted names, numbers.
std::string registry_like(std::size_t size) {
  std::mt19937 random(3);
  static const char* const NAMES[] = {"Direct3D", "DllOverrides", "Fonts", "Explorer", "Shell Folders",
                                      "Environment", "Control Panel", "Desktop", "AppDefaults"};
  std::string text;
  char line[160];
  while (text.size() < size) {
    std::snprintf(line, sizeof line, "[Software\\\\Wine\\\\%s\\\\%u] %u\n\"%s%u\"=dword:%08x\n",
                  NAMES[random() % 9], static_cast<unsigned>(random() % 500),
                  1700000000u + static_cast<unsigned>(random() % 100000), NAMES[random() % 9],
                  static_cast<unsigned>(random() % 40), static_cast<unsigned>(random()));
    text += line;
  }
  text.resize(size);
  return text;
}

TEST(GzipWriter, IsNoLargerThanZlibAtLevelNine) {
  // Blocks far smaller than the default, which restart the compressor's
  // history often, still lose nothing against zlib's one stream.
  const std::string data = registry_like(2 << 20);
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<Bytef> zlib_out(size);
  ASSERT_EQ(compress2(zlib_out.data(), &size, reinterpret_cast<const Bytef*>(data.data()),
                      static_cast<uLong>(data.size()), 9),
            Z_OK);
  const std::size_t gzip_size = size - 6 + 18;  // zlib's framing against gzip's
  EXPECT_LE(compress(data, {256 * 1024, 2}).size(), gzip_size);
}

TEST(GzipWriter, SinkFailureStopsTheWriterOnce) {
  const std::string data = make_data(Kind::Random, 40 * 4096);
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    int calls = 0;
    int thrown = 0;
    try {
      GzipWriter writer([&](const std::uint8_t*, std::size_t) {
        if (++calls == 3) throw Failure("disk full");
      }, {4096, threads});
      writer.write(data.data(), data.size());
      writer.finish();
    } catch (const Failure& failure) {
      ++thrown;
      EXPECT_STREQ(failure.what(), "disk full");
    }
    EXPECT_EQ(thrown, 1);
    EXPECT_EQ(calls, 3);
  }
}

// The interrupt flag cannot be cleared, so the signal arrives in a child.
TEST(GzipWriterDeathTest, InterruptStopsEveryThreadAndIsReportedOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_interrupt_handlers();
        const std::string data = make_data(Kind::Random, 64 * 4096);
        int reports = 0;
        std::size_t written = 0;
        try {
          GzipWriter writer([&](const std::uint8_t*, std::size_t size) { written += size; },
                            {4096, 2});
          writer.write(data.data(), data.size() / 2);
          raise(SIGINT);
          writer.write(data.data(), data.size() / 2);
          writer.finish();
        } catch (const Interrupted& interrupted) {
          reports += interrupted.signal_number == SIGINT ? 1 : 100;
        }
        std::_Exit(reports == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorlen

namespace vorlen {
namespace {

// Stores exactly the bytes from 0x80 up and compresses the rest, so a test
// lays out stored and compressed pieces wherever it wants them.
PiecePlan plan_by_high_bit(const std::uint8_t* input, std::size_t size, std::size_t) {
  PiecePlan plan;
  for (std::size_t i = 0; i < size; ++i) {
    const bool stored = input[i] >= 0x80;
    if (!plan.empty() && plan.back().stored == stored)
      ++plan.back().size;
    else
      plan.push_back({1, stored});
  }
  return plan;
}

struct Piece {
  bool stored;
  std::size_t size;
};

// Stored pieces: random bytes from 0x80 up, which level 9 would shrink by a
// bit per byte; compressed pieces: text.
std::string lay_out(const std::vector<Piece>& pieces, std::size_t* stored_bytes) {
  std::mt19937 random(11);
  std::string data;
  *stored_bytes = 0;
  for (const Piece& piece : pieces) {
    if (piece.stored) {
      for (std::size_t i = 0; i < piece.size; ++i) data.push_back(static_cast<char>(0x80 | random()));
      *stored_bytes += piece.size;
    } else {
      data += registry_like(piece.size);
    }
  }
  return data;
}

constexpr std::size_t JOIN_BLOCK = 2 * 65536;

struct JoinCase {
  const char* name;
  std::vector<Piece> pieces;
};

const std::vector<JoinCase>& join_cases() {
  constexpr std::size_t B = JOIN_BLOCK;
  static const std::vector<JoinCase> cases = {
      {"empty stream", {}},
      {"stored only, one byte", {{true, 1}}},
      {"stored only, many blocks", {{true, 3 * B + 17}}},
      {"stored first", {{true, 1000}, {false, 3 * B}}},
      {"stored first, a whole block", {{true, B}, {false, B + 5}}},
      {"stored last", {{false, 3 * B}, {true, 5000}}},
      {"stored last, a whole block", {{false, B}, {true, B}}},
      {"stored, exactly the block size between compressed blocks", {{false, B}, {true, B}, {false, B}}},
      {"stored, one byte between compressed", {{false, 1000}, {true, 1}, {false, 1000}}},
      {"stored, one byte last", {{false, 5000}, {true, 1}}},
      {"stored, one byte first", {{true, 1}, {false, 5000}}},
      {"stored, one byte at a block's end", {{false, B - 1}, {true, 1}, {false, 10}}},
      {"stored, across a block boundary", {{false, B - 10}, {true, 20}, {false, B}}},
      {"stored, the largest stored block and one more", {{false, 7}, {true, 65535}, {false, 7}, {true, 65536}, {false, 7}}},
      {"alternating pieces",
       {{true, 70000}, {false, 30000}, {true, 65535}, {false, 1}, {true, 65536}, {false, 200000},
        {true, 1}, {false, 3}, {true, 2}, {false, 40000}, {true, 9000}}},
      {"compressed only", {{false, 3 * B + 1}}},
  };
  return cases;
}

TEST(GzipWriter, JoinsStoredPiecesBetweenCompressedOnes) {
  TempDir tmp("vorlen-gzip-");
  const fs::path file = tmp.path() / "data.gz";
  for (const JoinCase& row : join_cases()) {
    SCOPED_TRACE(row.name);
    std::size_t stored_bytes = 0;
    const std::string data = lay_out(row.pieces, &stored_bytes);
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const testing::PlannedPieces planned(plan_by_high_bit);
      const std::string gz = compress(data, {JOIN_BLOCK, threads});
      // The stored bytes are in there as they are: compressed, they would
      // have shrunk by an eighth.
      EXPECT_GE(gz.size(), stored_bytes + 18);

      std::string rest;
      EXPECT_EQ(inflate_first_member(gz, &rest), data);
      EXPECT_EQ(rest.size(), 0u);

      std::ofstream(file, std::ios::binary | std::ios::trunc) << gz;
      EXPECT_EQ(run("gzip -t '" + file.string() + "' 2>&1"), std::make_pair(0, std::string()));
      auto [status, output] = run("gzip -dc '" + file.string() + "'");
      EXPECT_EQ(status, 0);
      EXPECT_EQ(output, data);
    }
  }
}

// The same layouts as files of a tar archive, packed and read back by GNU
// tar: the pieces' bytes land among tar's headers and padding, which are
// compressed.
// Random bytes whose copy starts before a block boundary and ends after it
// shrink as in one level-9 stream: the block after the boundary finds its
// source in the end of the block before.
TEST(GzipWriter, CopiesAcrossABlockBoundaryShrinkAsInOneStream) {
  std::mt19937 random(12);
  std::string twin(24 * 1024, '\0');
  for (char& c : twin) c = static_cast<char>(random());
  // The second copy starts 6 KiB before the end of the first block.
  std::string data(GZIP_BLOCK_SIZE - 6 * 1024 - 512 - twin.size(), '\0');
  data += twin + registry_like(512) + twin + std::string(64 * 1024, '\0');

  // libdeflate at level 9 on the whole stream at once, framed as gzip.
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(9);
  ASSERT_NE(compressor, nullptr);
  std::vector<std::uint8_t> level9(libdeflate_gzip_compress_bound(compressor, data.size()));
  const std::size_t gzip_size =
      libdeflate_gzip_compress(compressor, data.data(), data.size(), level9.data(), level9.size());
  libdeflate_free_compressor(compressor);
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const std::string gz = compress(data, {GZIP_BLOCK_SIZE, threads});
    std::string rest;
    EXPECT_EQ(inflate_first_member(gz, &rest), data);
    EXPECT_LE(gz.size(), gzip_size + gzip_size / 200);
  }
}

TEST(GzipWriter, GnuTarReadsArchivesWithStoredPieces) {
  TempDir tmp("vorlen-gzip-");
  for (const JoinCase& row : join_cases()) {
    SCOPED_TRACE(row.name);
    fs::remove_all(tmp.path() / "in");
    fs::remove_all(tmp.path() / "out");
    fs::create_directories(tmp.path() / "in/tree");
    fs::create_directories(tmp.path() / "out");
    std::size_t stored_bytes = 0;
    for (std::size_t i = 0; i < row.pieces.size(); ++i)
      std::ofstream(tmp.path() / "in/tree" / ("piece" + std::to_string(i)), std::ios::binary)
          << lay_out({row.pieces[i]}, &stored_bytes);
    auto [tar_status, tar] = run("tar --format=pax -cf - -C '" + (tmp.path() / "in").string() + "' tree");
    ASSERT_EQ(tar_status, 0);

    const testing::PlannedPieces planned(plan_by_high_bit);
    std::ofstream(tmp.path() / "a.tar.gz", std::ios::binary | std::ios::trunc)
        << compress(tar, {JOIN_BLOCK, 2});
    const std::string archive = (tmp.path() / "a.tar.gz").string();
    auto [x_status, x_output] =
        run("tar -xzf '" + archive + "' -C '" + (tmp.path() / "out").string() + "' 2>&1");
    EXPECT_EQ(x_status, 0) << x_output;
    auto [diff_status, diff_output] = run("diff -r '" + (tmp.path() / "in/tree").string() + "' '" +
                                          (tmp.path() / "out/tree").string() + "' 2>&1");
    EXPECT_EQ(diff_status, 0) << diff_output;
  }
}

}  // namespace
}  // namespace vorlen
