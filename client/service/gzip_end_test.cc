/*
 * Runs the watch over a table of bodies that end at a member's end, break off inside gzip data or
 * are not gzip at all. Each row is written to a temporary file and fed to a fresh watch, once
 * whole and once byte by byte, so the verdict must not depend on how the body was cut up.
 */
#include "service/gzip_end.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/errors.h"
#include "core/scoped_temp.h"

namespace vorlen {
namespace {

// A whole gzip member of "hello\n" (gzip -n).
const std::string HELLO_GZ(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\xe7\x02\x00\x20\x30\x3a\x36\x06\x00\x00\x00",
    26);

TEST(GzipEndWatch, ABodyEndsWhereAMemberEndsOrIsNoGzipData) {
  struct Row {
    const char* name;
    std::string body;
    bool whole;
  };
  // Truncating by 5 leaves 21 of the 26 bytes, which is three bytes into the four-byte check
  // value.
  const Row rows[] = {
      {"empty", "", true},
      {"the first magic byte", "\x1f", false},
      {"both magic bytes", "\x1f\x8b", false},
      {"the magic and the method", "\x1f\x8b\x08", false},
      {"inside the header", HELLO_GZ.substr(0, 7), false},
      {"inside the check value", HELLO_GZ.substr(0, HELLO_GZ.size() - 5), false},
      {"a whole member", HELLO_GZ, true},
      {"a magic byte, then other data", "\x1fx", true},
      {"the magic, then another method", "\x1f\x8b\x07", true},
      {"other data", "hello", true},
  };
  // Fed whole, and a byte at a time.
  for (const bool bytewise : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (bytewise ? ", a byte at a time" : ""));
      TempDir dir("gzip-end-test-");
      const std::filesystem::path file = dir.path() / "written";
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the watch might read it back.
      std::ofstream(file, std::ios::binary) << row.body;
      GzipEndWatch watch(file, "shown.tgz");
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(row.body.data());
      try {
        if (bytewise) {
          // Single bytes make the watch collect its first three across calls before it decides.
          for (std::size_t i = 0; i < row.body.size(); ++i) watch.take({bytes + i, 1});
        } else {
          watch.take({bytes, row.body.size()});
        }
        watch.finish();
        EXPECT_TRUE(row.whole);
      } catch (const ConnectionLost& failure) {
        // Either take() or finish() may have thrown; both must report the full body size.
        EXPECT_FALSE(row.whole) << failure.what();
        const std::string message = failure.what();
        EXPECT_EQ(message.rfind("the download ended after " + std::to_string(row.body.size()) +
                                    " bytes, which is not where its gzip data ends (",
                                0),
                  0u)
            << message;
        // The reader's verdict names the file as the user knows it.
        EXPECT_NE(message.find("'shown.tgz'"), std::string::npos) << message;
      }
    }
  }
}

}  // namespace
}  // namespace vorlen
