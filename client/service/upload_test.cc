#include "service/upload.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "core/scoped_temp.h"
#include "core/errors.h"
#include "service/loopback_server_testing.h"
#include "service/recorded_activity_testing.h"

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

TEST(Upload, ReportsItsStepsAndReturnsTheRecord) {
  TempDir dir("upload-test-");
  std::ofstream(dir.path() / "game.tgz") << "archive bytes";
  const std::string answer = R"({"id": 4, "name": "My Game"})";
  testing::OneShotServer server("HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(answer.size()) +
                                "\r\n\r\n" + answer);
  std::vector<std::pair<std::string, std::optional<double>>> reports;
  const ArchiveRecord record = upload_archive_with_result(
      server.url(), dir.path() / "game.tgz", {{"name", "My Game"}},
      [&](const std::string& message, std::optional<double> fraction) { reports.emplace_back(message, fraction); });
  EXPECT_EQ(record.id, 4);
  const std::vector<std::pair<std::string, std::optional<double>>> expected = {
      {"Preparing upload\u2026", 0.0},
      {"Reading archive game.tgz\u2026", 0.25},
      {"Uploading archive\u2026", 0.7},
      {"Upload completed: My Game", 1.0},
  };
  EXPECT_EQ(reports, expected);
}

TEST(Upload, ReportsBytesSentThenTheEnd) {
  struct Row {
    const char* name;
    std::string status_line;
    bool fails;
  };
  const Row rows[] = {
      {"stored", "HTTP/1.1 201 Created", false},
      {"refused", "HTTP/1.1 500 Internal Server Error", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir("upload-test-");
    const std::string content(3 * 1048576, 'a');
    std::ofstream(dir.path() / "game.tgz") << content;
    const std::string answer = R"({"id": 4, "name": "My Game"})";
    const MultipartFrame frame = build_multipart_frame({{"name", "My Game"}}, "game.tgz");
    const std::uint64_t body_length = frame.head.size() + content.size() + frame.tail.size();
    testing::RecordedActivity activity;
    {
      testing::OneShotServer server(row.status_line + "\r\nContent-Length: " +
                                    std::to_string(answer.size()) + "\r\n\r\n" + answer);
      try {
        upload_archive_with_result(server.url(), dir.path() / "game.tgz", {{"name", "My Game"}});
        EXPECT_FALSE(row.fails);
      } catch (const Failure&) {
        EXPECT_TRUE(row.fails);
      }
    }
    const auto& reports = activity.reports;
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.back(), testing::ACTIVITY_END);
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
      const auto& [stage, done, total] = reports[i];
      EXPECT_EQ(stage, "Uploading archive\u2026");
      EXPECT_GT(done, previous);
      EXPECT_EQ(total, body_length);
      previous = done;
    }
    EXPECT_EQ(previous, body_length);
  }
}

}  // namespace
}  // namespace vorlen
