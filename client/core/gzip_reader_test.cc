/*
 * Checks GzipReader against streams that the real gzip, pigz and tar programs write into a
 * temporary directory. The bytes reach the reader through an in-memory input that deals them out
 * in pieces of a chosen size, or through an open file in the last test. The inflated pieces are
 * joined and compared with the original content, and a Failure is turned into its message so that
 * good and damaged streams share one helper. Resuming is checked by saving a position after each
 * read and starting fresh readers from a sample of them.
 */
#include "core/gzip_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/file_handle.h"
#include "core/file_tree_testing.h"
#include "core/scoped_temp.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// Compressible but not trivial, and several output blocks long.
std::string sample_payload() {
  std::string text;
  // The length passes MOST_PER_READ (262144) more than twice, so inflating it takes at least three
  // reads. The numbers jump about (0, 7919, 15838, then 2944 at i = 13) to keep the lines from
  // being alike.
  for (int i = 0; text.size() < 700000; ++i)
    text += "line " + std::to_string(i * 7919 % 100003) + " of the payload\n";
  return text;
}

// Input handed out `chunk` bytes at a time, to cross every boundary.
CompressedInput input_of(const std::string& bytes, std::size_t chunk) {
  // Only a reference to `bytes` is kept, so the string must outlive the reader that uses this
  // input.
  return [&bytes, chunk, at = std::size_t{0}](std::span<std::uint8_t> buffer) mutable {
    // `at` never passes the end, so the subtraction cannot wrap. 20 bytes in chunks of 7 come out
    // as 7, 7, 6 and then 0, which tells the reader that the input has ended.
    std::size_t n = std::min({chunk, buffer.size(), bytes.size() - at});
    std::copy_n(bytes.data() + at, n, buffer.data());
    at += n;
    return n;
  };
}

std::string inflate_all(GzipReader& reader) {
  std::string out;
  // Each piece is copied before the next read, which ends its validity.
  for (auto piece = reader.read(); !piece.empty(); piece = reader.read())
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  return out;
}

// Inflates `bytes`; the failure message, or "" with the data in `out`.
std::string inflate_or_message(const std::string& bytes, std::size_t chunk, std::string& out) {
  try {
    GzipReader reader(input_of(bytes, chunk), "test.gz");
    out = inflate_all(reader);
    // A clean end must also have taken in the whole input, trailer included. A Failure skips this
    // check and leaves `out` as it was.
    EXPECT_EQ(reader.consumed(), bytes.size());
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "";
}

class GzipReaderTest : public ::testing::Test {
 protected:
  // Runs a shell command in the test's directory.
  void shell(const std::string& command) {
    // A failed ASSERT returns from this helper only; the calling test still goes on, marked as
    // failed.
    ASSERT_EQ(std::system(("cd '" + work.path().string() + "' && " + command).c_str()), 0)
        << command;
  }
  // The file `name` compressed by `command` (given the input file's name).
  std::string compressed(const std::string& name, const std::string& content,
                         const std::string& command) {
    // The input gets the name the command uses, which gzip also stores in the header unless -n is
    // given. out.gz is overwritten by each call, so its bytes are read back at once.
    write_bytes(work.path() / name, content);
    shell(command + " > out.gz");
    return read_bytes(work.path() / "out.gz");
  }

  TempDir work{"gzip-reader-test-"};
  const std::string payload = sample_payload();
};

TEST_F(GzipReaderTest, ReadsWhatGzipPigzAndTarWrite) {
  const std::string other = "a second member\n";
  const std::string named = compressed("payload", payload, "gzip -c payload");
  const std::string second = compressed("other", other, "gzip -nc other");
  const std::string empty = compressed("empty", "", "gzip -nc empty");
  // Uses the `payload` file that the first compressed() call left behind, so it must come after
  // it. Both archives hold the same unchanged tree, which makes plain.tar the expected content of
  // tree.tar.gz.
  shell("mkdir tree && cp payload tree/ && printf x > tree/small && tar -cf plain.tar tree"
        " && tar -czf tree.tar.gz tree");

  struct Row {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // The rows with an empty member guard the end test: an empty span means the end of all data, so
  // a member that inflates to nothing must not produce one while another follows.
  const std::vector<Row> rows = {
      {"gzip with a stored name", named, payload},
      {"gzip -9 without name", compressed("payload", payload, "gzip -9nc payload"), payload},
      {"pigz", compressed("payload", payload, "pigz -p2 -b 128 -c payload"), payload},
      {"pigz, independent blocks", compressed("payload", payload, "pigz -i -p2 -b 128 -c payload"),
       payload},
      {"stored blocks", compressed("payload", payload, "gzip -1nc payload"), payload},
      {"two members", named + second, payload + other},
      {"an empty member alone", empty, ""},
      {"empty member first", empty + second, other},
      {"empty member last", second + empty, other},
      {"GNU tar -czf", read_bytes(work.path() / "tree.tar.gz"), read_bytes(work.path() / "plain.tar")},
  };
  for (const Row& row : rows) {
    // One byte at a time splits every header and trailer field between calls; with 1 MiB the
    // reader's own buffer sets the limit.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(row.name) + ", chunk " + std::to_string(chunk));
      std::string out;
      EXPECT_EQ(inflate_or_message(row.bytes, chunk, out), "");
      // Compared inside EXPECT_TRUE so that a mismatch prints two sizes, not hundreds of kilobytes
      // of content.
      EXPECT_TRUE(out == row.expected) << out.size() << " bytes instead of " << row.expected.size();
    }
  }
}

// A reader started from a position another reader saved between two reads
// goes on with exactly the rest of the data, whether that reader stood in a
// block, between blocks or between members; reads of any size, up to a
// limit, leave positions at any byte.
TEST_F(GzipReaderTest, GoesOnFromAnySavedPosition) {
  std::string noise(300000, '\0');
  std::uint32_t state = 99;
  // A fixed seed gives the same noise on every run. The state wraps at 32 bits and its top byte is
  // used, as the low bits of such a generator repeat quickly: 99 leads to 1873839200, whose top
  // byte is 111.
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  const std::string second = compressed("other", "a second member\n", "gzip -nc other");
  struct Row {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"gzip -9", compressed("payload", payload, "gzip -9nc payload"), payload},
      {"pigz", compressed("payload", payload, "pigz -p2 -b 128 -c payload"), payload},
      {"stored blocks of noise", compressed("noise", noise, "gzip -nc noise"), noise},
      {"two members", compressed("payload", payload, "gzip -nc payload") + second,
       payload + "a second member\n"},
  };
  for (const Row& row : rows) {
    for (std::size_t most : {std::size_t{4099}, std::size_t{100000}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(row.name) + ", reads of at most " + std::to_string(most));
      GzipReader reader(input_of(row.bytes, 65536), "test.gz");
      // The first position is saved before any read, so resuming from the very start is covered
      // too.
      std::vector<InflatePosition> positions(1);
      reader.save_position(positions.back());
      while (!reader.read(most).empty()) {
        positions.emplace_back();
        reader.save_position(positions.back());
      }
      // More than three positions means that index 3 exists, so the loop below resumes at least
      // once from beyond the start.
      ASSERT_GT(positions.size(), 3u);
      for (std::size_t i = 0; i < positions.size(); i += 3) {
        const InflatePosition& position = positions[i];
        // A named string, declared before `again`, because the input refers to it for as long as
        // that reader runs.
        const std::string rest = row.bytes.substr(position.compressed_offset);
        GzipReader again(input_of(rest, 4096), "test.gz", position);
        ASSERT_TRUE(inflate_all(again) == row.expected.substr(position.output_offset))
            << "from " << position.output_offset;
        // Both counts go on from the saved offsets, so they end at the sizes of the whole data,
        // not of the rest.
        EXPECT_EQ(again.consumed(), row.bytes.size());
        EXPECT_EQ(again.produced(), row.expected.size());
      }
    }
  }
}

TEST_F(GzipReaderTest, EveryDamageIsAFailure) {
  // No -n here: the row cut at 13 bytes needs a stored name, as it keeps the 10 fixed header bytes
  // and three letters of "payload".
  const std::string good = compressed("payload", payload, "gzip -c payload");
  const std::string empty = compressed("empty", "", "gzip -nc empty");
  const std::size_t size = good.size();
  auto flipped = [&good](std::size_t at) {
    std::string bytes = good;
    // XOR changes the byte whatever its value, which writing a constant would not ensure.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  const std::string cut = "unexpected end of compressed data";
  const std::string check = "gzip check value or length does not match the data";
  const std::string trailing = "trailing garbage after the compressed data";
  const std::string not_gzip = "not a gzip-compressed tar archive: 'test.gz'";

  struct Row {
    const char* name;
    std::string bytes;
    std::string message;  // a part of the expected message
  };
  // The 8-byte trailer holds the CRC and then the length, hence the flips at size - 8 and size -
  // 4. A lone first magic byte is "not gzip" as the whole input, but trailing garbage after a
  // complete member.
  const std::vector<Row> rows = {
      {"empty input", "", not_gzip},
      {"not gzip at all", "plain text, long enough to be read\n", not_gzip},
      {"only the first magic byte", good.substr(0, 1), not_gzip},
      {"cut inside the fixed header", good.substr(0, 6), cut},
      {"cut inside the stored name", good.substr(0, 13), cut},
      {"cut inside the data", good.substr(0, size / 2), cut},
      {"cut before the trailer", good.substr(0, size - 8), cut},
      {"cut inside the trailer", good.substr(0, size - 3), cut},
      {"cut inside an empty member", empty.substr(0, empty.size() - 1), cut},
      {"second member cut short", good + good.substr(0, size / 2), cut},
      {"flipped CRC", flipped(size - 8), check},
      {"flipped length", flipped(size - 4), check},
      {"unknown method", [&] { std::string b = good; b[2] = 7; return b; }(), "gzip"},
      {"a reserved header flag", [&] { std::string b = good; b[3] |= '\x80'; return b; }(),
       "invalid gzip header"},
      {"a reserved flag in a later member",
       good + [&] { std::string b = empty; b[3] |= '\x20'; return b; }(), "invalid gzip header"},
      {"damaged data", good.substr(0, size / 2) + std::string(64, '\xff') + good.substr(size / 2 + 64),
       "cannot read archive 'test.gz': "},
      {"garbage after the end", good + "garbage", trailing},
      {"a zero byte after the end", good + std::string(1, '\0'), trailing},
      {"half a magic after the end", good + "\x1f", trailing},
      {"garbage after an empty member", empty + "junk", trailing},
  };
  for (const Row& row : rows) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(row.name) + ", chunk " + std::to_string(chunk));
      std::string out;
      const std::string message = inflate_or_message(row.bytes, chunk, out);
      // Without a Failure the message is "", which contains none of the expected parts, so
      // undetected damage fails here.
      EXPECT_NE(message.find(row.message), std::string::npos) << message;
      // The not_gzip message is a complete sentence of its own; the others must start with the
      // prefix that names the archive.
      if (row.message != not_gzip) {
        EXPECT_EQ(message.rfind("cannot read archive 'test.gz': ", 0), 0u);
      }
    }
  }
}

TEST_F(GzipReaderTest, ReadsAnOpenFile) {
  write_bytes(work.path() / "payload", payload);
  // Without -c, gzip replaces `payload` with payload.gz.
  shell("gzip payload");
  // Declared before the reader, so the descriptor, which the input does not own, outlives it.
  FileHandle file(open((work.path() / "payload.gz").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  GzipReader reader(read_compressed_file(file.get(), "payload.gz"), "payload.gz");
  EXPECT_TRUE(inflate_all(reader) == payload);
  EXPECT_EQ(reader.consumed(), fs::file_size(work.path() / "payload.gz"));
}

}  // namespace
}  // namespace vorlen
