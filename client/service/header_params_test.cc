/*
 * Runs header_param over a table of header values and compares each result, a decoded string or no
 * value, with what the row expects.
 */
#include "service/header_params.h"

#include <gtest/gtest.h>

namespace vorlen {
namespace {

TEST(HeaderParams, ReadsPlainQuotedAndExtendedForms) {
  struct Row {
    const char* name;
    const char* header;
    const char* param;
    // std::nullopt means the parameter is missing; an empty string would instead demand one that
    // is present but empty.
    std::optional<std::string> expected;
  };
  // Expected strings are UTF-8 bytes: Latin-1 %E9 must come back as C3 A9. A \x escape swallows
  // every hex digit after it, so a letter from a to f right behind one needs a split literal.
  const Row rows[] = {
      {"quoted", "attachment; filename=\"game.tar.gz\"", "filename", "game.tar.gz"},
      {"token", "attachment; filename=game.tar.gz", "filename", "game.tar.gz"},
      {"name is case-insensitive", "attachment; FileName=\"a.tgz\"", "filename", "a.tgz"},
      {"semicolon inside quotes", "attachment; filename=\"a;b.tgz\"; size=3", "filename", "a;b.tgz"},
      {"escaped quote", "attachment; filename=\"a\\\"b\"", "filename", "a\"b"},
      {"extended UTF-8", "attachment; filename*=UTF-8''%C3%A9t%C3%A9.tar.gz", "filename",
       "\xC3\xA9t\xC3\xA9.tar.gz"},
      {"extended wins over plain", "attachment; filename=\"plain\"; filename*=utf-8'en'fancy",
       "filename", "fancy"},
      {"extended Latin-1", "attachment; filename*=iso-8859-1''%E9", "filename", "\xC3\xA9"},
      {"continuations", "attachment; filename*0*=UTF-8''%C3%A9; filename*1=\"-b\"; filename*2*=%21",
       "filename", "\xC3\xA9-b!"},
      {"content-type name", "application/gzip; name=\"x.tar.gz\"", "name", "x.tar.gz"},
      {"absent", "attachment", "filename", std::nullopt},
      {"other parameter only", "attachment; size=10", "filename", std::nullopt},
  };
  for (const Row& row : rows) {
    // A failed EXPECT_EQ lets the loop go on, so this trace tells which row failed.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(header_param(row.header, row.param), row.expected);
  }
}

}  // namespace
}  // namespace vorlen
