/*
 * Pins down the exact bytes the text helpers return for valid, cut and invalid UTF-8. Most tests
 * walk a table of rows: EXPECT_EQ lets the loop go on after a mismatch, and SCOPED_TRACE adds the
 * row's label to the failure. Several rows go through two functions at once, which ties their
 * ideas of a character together. The tests share no state.
 */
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
  // Literals are split before "b" because a hex escape takes in every hex digit that follows. In
  // the truncated three-byte row "b" fails as the third byte, so E2 82 goes as one invalid prefix
  // and "b" is read afresh.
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
    // Dropping changes nothing exactly when the input is valid, so the table needs no column for
    // validity.
    EXPECT_EQ(is_valid_utf8(row.input), row.input == row.expected);
  }
}

TEST(Text, PadsAndCutsByCodePoints) {
  const std::string e_acute = "\xC3\xA9";
  std::string thirty;
  // 31 characters of two bytes each, one more than the width given to fit below: 30 characters end
  // at byte 60, while a cut by bytes would keep only 15.
  for (int i = 0; i < 31; ++i) thirty += e_acute;
  EXPECT_EQ(code_point_count(thirty), 31u);
  EXPECT_EQ(fit(thirty, 30), thirty.substr(0, 60));
  EXPECT_EQ(pad_right(e_acute, 3), e_acute + "  ");
  EXPECT_EQ(pad_left("1.50", 10), "      1.50");
  EXPECT_EQ(pad_right("longer", 3), "longer");
  EXPECT_EQ(cut_code_points("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
}

TEST(Text, CountsEachUndecodableByteAsOneCharacter) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t count;
    std::string first_two;
  };
  // A cut sequence counts byte by byte here, although drop_invalid_utf8 skips it in one step: E2,
  // 82 and "b" make 3.
  const Row rows[] = {
      {"Latin-1 byte", "caf\xE9", 4, "ca"},
      {"lone continuation bytes", "\x80\x80x", 3, "\x80\x80"},
      {"cut three-byte sequence", "\xE2\x82" "b", 3, "\xE2\x82"},
      {"invalid then valid", "\xFF\xC3\xA9", 2, "\xFF\xC3\xA9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(code_point_count(row.text), row.count);
    EXPECT_EQ(cut_code_points(row.text, 2), row.first_two);
    // Each count is below 6, so padding must reach 6 exactly; "caf\xE9" gets two spaces.
    EXPECT_EQ(code_point_count(pad_right(row.text, 6)), 6u);
  }
}

TEST(Text, EscapesControlCharactersForTerminals) {
  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The NUL row passes its length, as a plain literal would end at the NUL. A0 in the bounds row
  // is the first code point past C1 and stays.
  const Row rows[] = {
      {"plain text kept", "My Game \xC3\xA9\xF0\x9F\x8E\xAE", "My Game \xC3\xA9\xF0\x9F\x8E\xAE"},
      {"tab kept", "a\tb", "a\tb"},
      {"escape sequence", "\x1b]0;owned\x07x", "\\x1b]0;owned\\x07x"},
      {"line breaks", "a\r\nb", "a\\x0d\\x0ab"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"unit separator, last of C0", "\x1f", "\\x1f"},
      {"DEL", "\x7f", "\\x7f"},
      {"C1 CSI", "\xC2\x9B" "2J", "\\u009b2J"},
      {"C1 bounds", "\xC2\x80\xC2\x9F\xC2\xA0", "\\u0080\\u009f\xC2\xA0"},
      {"undecodable C1 byte", "\x9B" "2J", "\\x9b2J"},
      {"other undecodable bytes kept", "caf\xE9\xFF", "caf\xE9\xFF"},
      {"backslash itself kept", "a\\x1b", "a\\x1b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(escape_control_characters(row.text), row.expected);
    // Names on disk refuse exactly what a terminal is kept from, and tabs.
    EXPECT_EQ(has_control_characters(row.text),
              row.expected != row.text || row.text.find('\t') != std::string::npos);
  }
}

TEST(Text, WritesJsonStringsInAsciiKeepingUndecodableBytes) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // For the surrogate pair, U+1F3AE less 0x10000 is 0xF3AE: its top bits 0x3C give d83c, its low
  // ten bits 0x3AE give dfae. An undecodable byte is added to 0xDC00, so E9 and E8 stay distinct.
  const Row rows[] = {
      {"plain", "My Game", "\"My Game\""},
      {"empty", "", "\"\""},
      {"slash not escaped", "/x/a", "\"/x/a\""},
      {"quote and backslash", "\"q\"\\", "\"\\\"q\\\"\\\\\""},
      {"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"other C0 controls", std::string("\0\x01\x1b\x1f", 4), "\"\\u0000\\u0001\\u001b\\u001f\""},
      {"DEL as it is: standard JSON escapes only U+0000-U+001F", "\x7f", "\"\x7f\""},
      {"accented letter", "Caf\xC3\xA9", "\"Caf\\u00e9\""},
      {"C1 control", "\xC2\x9B", "\"\\u009b\""},
      {"lower-case hex", "\xE2\x80\xA8\xEF\xBF\xBF", "\"\\u2028\\uffff\""},
      {"surrogate pair", "\xF0\x9F\x8E\xAE", "\"\\ud83c\\udfae\""},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\"\\udbff\\udfff\""},
      {"Latin-1 byte", "caf\xE9", "\"caf\\udce9\""},
      {"another Latin-1 byte", "caf\xE8", "\"caf\\udce8\""},
      {"cut sequence, byte by byte", "\xE2\x82" "b", "\"\\udce2\\udc82b\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"\\udced\\udca0\\udc80\""},
      {"lone continuation", "\x80", "\"\\udc80\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json_string(row.bytes), row.expected);
  }
}

TEST(Text, TrimsAsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim("\xE2\x80\xA8x\xC2\xA0"), "x");
  // With nothing but white space the kept end never moves past the start, which leaves an empty
  // string.
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");
}

TEST(Text, FormatsMegabytesCorrectlyRounded) {
  struct Row {
    double bytes;
    const char* expected;
  };
  // 5242 and 5243 lie on either side of the rounding point, 0.005 * 1048576 = 5242.88.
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
