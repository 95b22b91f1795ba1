#include "core/text.h"

#include <gtest/gtest.h>

namespace vorlen {
namespace {

TEST(Text, DropsInvalidUtf8Sequences) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Row rows[] = {
      {"ascii", "abc", "abc"},
      {"valid multibyte", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"lone continuation", "a\x80" "b", "ab"},
      {"truncated three-byte", "a\xE2\x82" "b", "ab"},
      {"overlong", "\xC0\xAF" "x", "x"},
      {"surrogate", "\xED\xA0\x80" "x", "x"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80" "x", "x"},
      {"four-byte valid", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"truncated at end", "ok\xF0\x9F", "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(drop_invalid_utf8(row.input), row.expected);
    EXPECT_EQ(is_valid_utf8(row.input), row.input == row.expected);
  }
}

TEST(Text, PadsAndCutsByCodePoints) {
  const std::string e_acute = "\xC3\xA9";
  std::string thirty;
  for (int i = 0; i < 31; ++i) thirty += e_acute;
  EXPECT_EQ(code_point_count(thirty), 31u);
  EXPECT_EQ(fit(thirty, 30), thirty.substr(0, 60));
  EXPECT_EQ(pad_right(e_acute, 3), e_acute + "  ");
  EXPECT_EQ(pad_left("1.50", 10), "      1.50");
  EXPECT_EQ(pad_right("longer", 3), "longer");
  EXPECT_EQ(cut_code_points("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
}

TEST(Text, TrimsAsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim("\xE2\x80\xA8x\xC2\xA0"), "x");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");
}

TEST(Text, FormatsMegabytesCorrectlyRounded) {
  struct Row {
    double bytes;
    const char* expected;
  };
  const Row rows[] = {
      {0, "0.00"},
      {1572864, "1.50"},
      {1048576.0 * 0.125, "0.12"},   // exact tie rounds to even
      {1048576.0 * 0.375, "0.38"},   // exact tie rounds to even
      {5242, "0.00"},
      {5243, "0.01"},
      {1099511627776.0, "1048576.00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(format_mb(row.bytes, 2), row.expected);
  }
}

}  // namespace
}  // namespace vorlen
