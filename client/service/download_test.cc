#include "service/download.h"

#include <gtest/gtest.h>

#include "core/scoped_temp.h"

namespace vorlen {
namespace {

TEST(DownloadDestination, UsesOnlyTheFinalComponentOfTheOfferedName) {
  TempDir dir("download-test-");
  struct Row {
    const char* name;
    HeaderList headers;
    const char* expected;
  };
  const Row rows[] = {
      {"no headers", {}, "archive-7.bin"},
      {"disposition", {{"Content-Disposition", "attachment; filename=\"g.tar.gz\""}}, "g.tar.gz"},
      {"directory parts", {{"Content-Disposition", "attachment; filename=\"../../etc/g.tgz\""}}, "g.tgz"},
      {"dot-dot only", {{"Content-Disposition", "attachment; filename=\"..\""}}, "archive-7.bin"},
      {"a/..", {{"Content-Disposition", "attachment; filename=\"a/..\""}}, "archive-7.bin"},
      {"dot", {{"Content-Disposition", "attachment; filename=\".\""}}, "archive-7.bin"},
      {"trailing slash", {{"Content-Disposition", "attachment; filename=\"dir/\""}}, "dir"},
      {"blank", {{"Content-Disposition", "attachment; filename=\"  \""}}, "archive-7.bin"},
      {"trimmed", {{"Content-Disposition", "attachment; filename=\" x.tgz \""}}, "x.tgz"},
      {"content-type name", {{"Content-Type", "application/gzip; name=\"t.tgz\""}}, "t.tgz"},
      {"disposition wins", {{"Content-Type", "application/gzip; name=\"t.tgz\""},
                            {"Content-Disposition", "attachment; filename=\"d.tgz\""}}, "d.tgz"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpHead head;
    head.status = 200;
    head.headers = row.headers;
    EXPECT_EQ(download_destination(dir.path(), head, 7), dir.path() / row.expected);
  }
}

TEST(DownloadDestination, KeepsAPathThatIsNotADirectory) {
  TempDir dir("download-test-");
  HttpHead head;
  head.headers = {{"Content-Disposition", "attachment; filename=\"offered.tgz\""}};
  EXPECT_EQ(download_destination(dir.path() / "mine.tgz", head, 1), dir.path() / "mine.tgz");
}

}  // namespace
}  // namespace vorlen
