#include "install/inflate_ahead.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/scoped_temp.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;

// Input handed out `chunk` bytes at a time; `given` counts what it gave.
CompressedInput input_of(const std::string& bytes, std::size_t chunk, std::size_t& given) {
  return [&bytes, chunk, &given](std::span<std::uint8_t> buffer) {
    std::size_t n = std::min({chunk, buffer.size(), bytes.size() - given});
    std::copy_n(bytes.data() + given, n, buffer.data());
    given += n;
    return n;
  };
}

// `command`'s standard output, run in the test's directory.
std::string output_of(const fs::path& dir, const std::string& command) {
  EXPECT_EQ(std::system(("cd '" + dir.string() + "' && " + command + " > out").c_str()), 0);
  std::ifstream in(dir / "out", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class InflateAheadTest : public ::testing::Test {
 protected:
  TempDir work{"inflate-ahead-test-"};
  // Many output blocks, so the inflating thread has to wait for room.
  const std::string plain = output_of(work.path(), "seq 1 1500000");
  const std::string packed = output_of(work.path(), "seq 1 1500000 | gzip -1");
};

// Everything read, or the failure message.
std::string read_all(InflateAhead& ahead, std::string& out) {
  try {
    for (auto piece = ahead.read(); !piece.empty(); piece = ahead.read())
      out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "";
}

TEST_F(InflateAheadTest, GivesTheSameBytesAndFailuresAsInflatingInPlace) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string message;  // "" for a sound stream
  };
  const std::vector<Row> rows = {
      {"sound", packed, ""},
      {"cut short", packed.substr(0, packed.size() / 2), "unexpected end of compressed data"},
      {"garbage after the end", packed + "junk", "trailing garbage after the compressed data"},
      {"not gzip", plain, "not a gzip-compressed tar archive"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t given = 0;
    InflateAhead ahead(input_of(row.bytes, 4096, given), "test.gz");
    std::string out;
    const std::string message = read_all(ahead, out);
    if (row.message.empty()) {
      EXPECT_EQ(message, "");
      EXPECT_TRUE(out == plain) << out.size() << " bytes instead of " << plain.size();
      EXPECT_EQ(ahead.consumed(), packed.size());
      EXPECT_TRUE(ahead.read().empty()) << "the end stays the end";
    } else {
      EXPECT_NE(message.find(row.message), std::string::npos) << message;
      // What came before the damage was handed out unchanged.
      EXPECT_TRUE(plain.compare(0, out.size(), out) == 0);
    }
  }
}

TEST_F(InflateAheadTest, AReaderThatStopsEarlyStopsTheThreadAndBoundsWhatIsRead) {
  const std::string zeros = output_of(work.path(), "head -c 200M /dev/zero | gzip -1");
  std::size_t given = 0;
  {
    InflateAhead ahead(input_of(zeros, 1024, given), "zeros.gz");
    ASSERT_FALSE(ahead.read().empty());
  }  // joins the thread: a hang here is the fault
  // A few blocks of inflated data, not the whole stream.
  EXPECT_LT(given, zeros.size() / 4);
}

}  // namespace
}  // namespace vorlen
