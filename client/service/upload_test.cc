#include "service/upload.h"

#include <gtest/gtest.h>

namespace vorlen {
namespace {

TEST(Upload, FrameLeavesOutEmptyFieldsAndKeepsOrder) {
  MultipartFrame frame = build_multipart_frame(
      {{"name", "My Game"}, {"bottle_name", ""}, {"tags", "a,b"}}, "g\"\xC3\xA9.tar.gz");
  EXPECT_EQ(frame.head,
            "------StzyoqyZpgwgxlc5XU6ELcpMwRr6dC\r\n"
            "Content-Disposition: form-data; name=\"name\"\r\n\r\nMy Game\r\n"
            "------StzyoqyZpgwgxlc5XU6ELcpMwRr6dC\r\n"
            "Content-Disposition: form-data; name=\"tags\"\r\n\r\na,b\r\n"
            "------StzyoqyZpgwgxlc5XU6ELcpMwRr6dC\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"g\"\xC3\xA9.tar.gz\"\r\n"
            "Content-Type: application/gzip\r\n\r\n");
  EXPECT_EQ(frame.tail, "\r\n------StzyoqyZpgwgxlc5XU6ELcpMwRr6dC--\r\n");
}

TEST(Upload, ContentTypeFollowsTheSuffixCaseSensitively) {
  struct Row {
    const char* file;
    const char* type;
  };
  const Row rows[] = {
      {"a.tar.gz", "application/gzip"}, {"a.tgz", "application/gzip"},
      {"a.gz", "application/gzip"},     {"a.TGZ", "application/octet-stream"},
      {"a.tar", "application/octet-stream"}, {"gz", "application/octet-stream"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(upload_content_type(row.file), row.type);
  }
}

}  // namespace
}  // namespace vorlen
