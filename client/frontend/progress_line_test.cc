/*
 * Checks format_progress_line against a table of inputs and the exact line each must give. Every
 * row becomes an Activity and is formatted with its own elapsed time, width and ASCII setting, so
 * neither a clock nor a terminal takes part. After the comparison the loop holds each line to two
 * general rules: the right margin stays free, and ASCII mode lets no byte above 0x7F through. A
 * new case needs only a new row.
 */
#include "frontend/progress_line.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace vorlen {
namespace {

// The unit the expected texts count in: 25 * MB must read "25.0".
constexpr std::uint64_t MB = 1048576;

TEST(ProgressLine, FormatsStageBytesRateAndTimeLeft) {
  struct Row {
    const char* name;
    std::string_view stage;
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    double elapsed;
    std::size_t width;
    std::string line;
    // The fields from here on have defaults, so a row for an ordinary transfer can stop after its
    // expected line. Rows are filled by position, so the order of the fields matters.
    bool ascii = false;
    // Zero is not the same as nullopt: it gives "started over", while nullopt adds no note.
    std::optional<std::uint64_t> resumed_at = std::nullopt;
    bool resuming = false;
  };
  // Some figures worked out: 22 MB done after resuming at 12 makes 10 MB in 2 s, so 5.0 MB/s, and
  // the 8 MB left take 1.6 s, rounded up to 0:02. At 1 MB/s, 9999 MB take 9999 s, or 2:46:39. One
  // byte a second against 100000 MB passes the 100-hour limit, so no time is shown. Width 26 keeps
  // 23 code points, which ends the line right after "25".
  const Row rows[] = {
      {"known total, under way", "Downloading archive\u2026", 25 * MB, 100 * MB, 5.0, 200,
       "Downloading archive\u2026 25.0 / 100.0 MB  25%  5.0 MB/s  0:15 left"},
      {"finished: 100% and no time left", "Downloading archive\u2026", 3 * MB, 3 * MB, 2.0, 200,
       "Downloading archive\u2026 3.0 / 3.0 MB  100%  1.5 MB/s"},
      {"percent rounds down until the end", "Uploading archive\u2026", 999, 1000, 1.0, 200,
       "Uploading archive\u2026 0.0 / 0.0 MB  99%  0.0 MB/s  0:01 left"},
      {"no time yet: no rate", "Downloading archive\u2026", MB / 2, 4 * MB, 0.0, 200,
       "Downloading archive\u2026 0.5 / 4.0 MB  12%"},
      {"nothing done yet: no rate", "Copying across file systems\u2026", 0, 8 * MB, 3.0, 200,
       "Copying across file systems\u2026 0.0 / 8.0 MB  0%"},
      {"empty total", "Downloading archive\u2026", 0, 0, 1.0, 200,
       "Downloading archive\u2026 0.0 / 0.0 MB  100%"},
      {"more than announced stays at 100%", "Packing\u2026", 5 * MB, 4 * MB, 1.0, 200,
       "Packing\u2026 5.0 / 4.0 MB  100%  5.0 MB/s"},
      {"hours in the time left", "Downloading archive\u2026", MB, 10000 * MB, 1.0, 200,
       "Downloading archive\u2026 1.0 / 10000.0 MB  0%  1.0 MB/s  2:46:39 left"},
      {"a stalled transfer shows no time left", "Downloading archive\u2026", 1, 100000 * MB,
       1.0, 200, "Downloading archive\u2026 0.0 / 100000.0 MB  0%  0.0 MB/s"},
      {"unknown total: a plain count", "Downloading archive\u2026", 3 * MB + MB / 2, std::nullopt,
       2.0, 200, "Downloading archive\u2026 3.5 MB"},
      {"unknown total, nothing yet: the stage alone", "Extracting archive\u2026", 0,
       std::nullopt, 0.0, 200, "Extracting archive\u2026"},
      {"cut to three columns less than the width, room for an echoed ^C",
       "Downloading archive\u2026", 25 * MB, 100 * MB, 5.0, 26, "Downloading archive\u2026 25"},
      {"cut counts code points, not bytes", "\u00c9t\u00e9 \u2014 \u00e9t\u00e9", 0,
       std::nullopt, 0.0, 8, "\u00c9t\u00e9 \u2014"},
      {"too narrow for anything", "Downloading archive\u2026", 0, std::nullopt, 0.0, 3, ""},
      {"ASCII: three dots for the ellipsis", "Downloading archive\u2026", 3 * MB, 3 * MB, 2.0,
       200, "Downloading archive... 3.0 / 3.0 MB  100%  1.5 MB/s", true},
      {"ASCII: other bytes of a path shown escaped", "Installing into /home/\u00e9\u2026", 0,
       std::nullopt, 0.0, 200, "Installing into /home/\\xc3\\xa9...", true},
      {"ASCII: control characters as before", "Installing into /x\x1b\u2026", 0, std::nullopt,
       0.0, 200, "Installing into /x\\x1b...", true},
      {"ASCII: the dots count in the cut", "Extracting archive\u2026", 0, std::nullopt, 0.0, 23,
       "Extracting archive..", true},
      {"control characters cannot steer the terminal", "Installing into /x\x1b[2J\u2026", 0,
       std::nullopt, 0.0, 200, "Installing into /x\\x1b[2J\u2026"},
      {"no width: nothing", "Downloading archive\u2026", 1, 2, 1.0, 0, ""},
      {"broken, waiting to resume", "Downloading archive\u2026", 12 * MB + MB / 4, 30 * MB, 9.0,
       200, "Downloading archive\u2026 resuming at 12.2 / 30.0 MB", false, std::nullopt, true},
      {"broken, unknown total", "Downloading archive\u2026", 3 * MB, std::nullopt, 1.0, 200,
       "Downloading archive\u2026 resuming at 3.0 MB", false, std::nullopt, true},
      {"resumed: the rate counts only the bytes since", "Downloading archive\u2026", 22 * MB,
       30 * MB, 2.0, 200,
       "Downloading archive\u2026 22.0 / 30.0 MB  73%  5.0 MB/s  0:02 left  resumed at 12.0 MB",
       false, 12 * MB},
      {"resumed, nothing new yet: no rate", "Downloading archive\u2026", 12 * MB, 30 * MB, 2.0,
       200, "Downloading archive\u2026 12.0 / 30.0 MB  40%  resumed at 12.0 MB", false, 12 * MB},
      {"started over", "Downloading archive\u2026", 2 * MB, 30 * MB, 1.0, 200,
       "Downloading archive\u2026 2.0 / 30.0 MB  6%  2.0 MB/s  0:14 left  started over", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Activity activity{row.stage, row.done, row.total, row.resumed_at, row.resuming};
    const std::string line =
        format_progress_line(activity, row.elapsed, row.width, row.ascii);
    EXPECT_EQ(line, row.line);
    // Adding 3 on the left avoids the unsigned wraparound of width - 3. For widths 0 to 3 the
    // bound is 3, which only an empty line meets.
    EXPECT_LE(code_point_count(line) + 3, std::max<std::size_t>(row.width, 3));
    if (row.ascii) {
      // Without the cast, a byte such as 0xC3 would be negative where char is signed, and would
      // pass as below 0x80.
      for (char c : line) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    }
  }
}

}  // namespace
}  // namespace vorlen
