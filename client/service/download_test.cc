#include "service/download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "core/scoped_temp.h"
#include "core/errors.h"
#include "service/loopback_server_testing.h"
#include "service/recorded_activity_testing.h"

namespace vorlen {
namespace {

TEST(DownloadDestination, UsesOnlyTheFinalComponentOfTheOfferedName) {
  TempDir dir("download-test-");
  struct Row {
    const char* name;
    HeaderList headers;
    std::string expected;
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
      {"hidden file", {{"Content-Disposition", "attachment; filename=\".bashrc\""}}, "archive-7.bin"},
      {"hidden after a directory", {{"Content-Disposition", "attachment; filename=\"x/.profile\""}},
       "archive-7.bin"},
      {"hidden after trimming", {{"Content-Disposition", "attachment; filename=\" .ssh\""}},
       "archive-7.bin"},
      {"hidden in the extended form", {{"Content-Disposition", "attachment; filename*=UTF-8''%2Ebashrc"}},
       "archive-7.bin"},
      {"dot inside the name", {{"Content-Disposition", "attachment; filename=\"a.b.tgz\""}}, "a.b.tgz"},
      {"NUL byte", {{"Content-Disposition", "attachment; filename*=UTF-8''a%00b.tgz"}}, "archive-7.bin"},
      {"NUL byte in a directory part",
       {{"Content-Disposition", "attachment; filename*=UTF-8''x%00/b.tgz"}}, "archive-7.bin"},
      {"newline and escape", {{"Content-Disposition", "attachment; filename*=UTF-8''a%0Ab%1B%5B31m.tar.gz"}},
       "archive-7.bin"},
      {"tab inside", {{"Content-Disposition", "attachment; filename*=UTF-8''a%09b.tgz"}}, "archive-7.bin"},
      {"DEL", {{"Content-Disposition", "attachment; filename*=UTF-8''a%7Fb.tgz"}}, "archive-7.bin"},
      {"C1 CSI", {{"Content-Disposition", "attachment; filename*=UTF-8''a%C2%9B2J.tgz"}}, "archive-7.bin"},
      {"undecodable C1 byte, dropped by the decoding",
       {{"Content-Disposition", "attachment; filename*=UTF-8''a%9B2J.tgz"}}, "a2J.tgz"},
      {"control in a directory part only",
       {{"Content-Disposition", "attachment; filename*=UTF-8''x%1B/b.tgz"}}, "archive-7.bin"},
      {"white space at the ends is trimmed first",
       {{"Content-Disposition", "attachment; filename*=UTF-8''%09g.tgz%0A"}}, "g.tgz"},
      {"non-ASCII letters kept", {{"Content-Disposition", "attachment; filename*=UTF-8''%C3%A9t%C3%A9.tgz"}},
       "\xC3\xA9t\xC3\xA9.tgz"},
      {"255 bytes", {{"Content-Disposition", "attachment; filename=\"" + std::string(255, 'n') + "\""}},
       std::string(255, 'n')},
      {"256 bytes", {{"Content-Disposition", "attachment; filename=\"" + std::string(256, 'n') + "\""}},
       "archive-7.bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpHead head;
    head.status = 200;
    head.headers = row.headers;
    DownloadDestination chosen = download_destination(dir.path(), head, 7);
    EXPECT_EQ(chosen.path, dir.path() / row.expected);
    EXPECT_TRUE(chosen.server_named);
  }
}

TEST(DownloadDestination, KeepsAPathThatIsNotADirectory) {
  TempDir dir("download-test-");
  HttpHead head;
  head.headers = {{"Content-Disposition", "attachment; filename=\"offered.tgz\""}};
  DownloadDestination chosen = download_destination(dir.path() / "mine.tgz", head, 1);
  EXPECT_EQ(chosen.path, dir.path() / "mine.tgz");
  EXPECT_FALSE(chosen.server_named);
}

using Report = std::pair<std::string, std::optional<double>>;

// Downloads archive 3 from a server giving `response` into `dir`, recording
// every progress report.
std::vector<Report> download_reports(const std::string& response, const std::filesystem::path& dir) {
  testing::OneShotServer server(response);
  std::vector<Report> reports;
  download_archive(server.url(), 3, dir / "out.bin",
                   [&](const std::string& message, std::optional<double> fraction) {
                     reports.emplace_back(message, fraction);
                   });
  return reports;
}

TEST(DownloadProgress, ReportsEachPieceWithAFractionOfTheAnnouncedTotal) {
  TempDir dir("download-test-");
  const std::string body(3 * 1048576 / 2, 'x');
  std::vector<Report> reports = download_reports(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, dir.path());
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), Report("Preparing download\u2026", 0.0));
  EXPECT_EQ(reports.back(), Report("Download completed: " + (dir.path() / "out.bin").string(), 1.0));
  EXPECT_EQ(reports[reports.size() - 2], Report("Downloading archive\u2026 1.5 MB", 1.0));
  for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
    SCOPED_TRACE(reports[i].first);
    EXPECT_EQ(reports[i].first.rfind("Downloading archive\u2026 ", 0), 0u);
    ASSERT_TRUE(reports[i].second.has_value());
    EXPECT_GT(*reports[i].second, 0.0);
  }
  std::ifstream written(dir.path() / "out.bin", std::ios::binary);
  std::stringstream content;
  content << written.rdbuf();
  EXPECT_EQ(content.str(), body);
}

TEST(DownloadProgress, ReportsNoFractionWithoutAUsableLength) {
  struct Row {
    const char* name;
    std::string head;
  };
  const Row rows[] = {
      {"no Content-Length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
      {"zero-length total", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir("download-test-");
    const bool has_body = row.head.find("Content-Length: 0") == std::string::npos;
    std::vector<Report> reports = download_reports(row.head + (has_body ? "abc" : ""), dir.path());
    std::vector<Report> expected = {{"Preparing download\u2026", 0.0}};
    if (has_body) expected.emplace_back("Downloading archive\u2026 0.0 MB", std::nullopt);
    expected.emplace_back("Download completed: " + (dir.path() / "out.bin").string(), 1.0);
    EXPECT_EQ(reports, expected);
  }
}

TEST(DownloadActivity, ReportsBytesAgainstTheTotalThenTheEnd) {
  struct Row {
    const char* name;
    std::string response;
    std::uint64_t last_done;
    std::optional<std::uint64_t> total;
    bool fails;
  };
  const std::string body(3 * 1048576 / 2, 'x');
  const Row rows[] = {
      {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 1572864\r\n\r\n" + body, body.size(),
       body.size(), false},
      {"no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, body.size(), std::nullopt,
       false},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 1572865\r\n\r\n" + body, body.size(),
       body.size() + 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir("download-test-");
    testing::RecordedActivity activity;
    {
      testing::OneShotServer server(row.response);
      try {
        download_archive(server.url(), 3, dir.path() / "out.bin", [](const std::string&, std::optional<double>) {});
        EXPECT_FALSE(row.fails);
      } catch (const Failure&) {
        EXPECT_TRUE(row.fails);
      }
    }
    const auto& reports = activity.reports;
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.back(), testing::ACTIVITY_END);
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
      const auto& [stage, done, total] = reports[i];
      EXPECT_EQ(stage, "Downloading archive\u2026");
      EXPECT_GT(done, previous);
      EXPECT_EQ(total, row.total);
      previous = done;
    }
    EXPECT_EQ(previous, row.last_done);
  }
}

TEST(DownloadTap, SeesEveryWrittenByteInOrder) {
  TempDir dir("download-test-");
  std::string body(3 * 1048576 / 2, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  std::string seen;
  DownloadTap tap;
  tap.written = [&](std::span<const std::uint8_t> bytes) {
    // Each piece is in the file before the tap sees it.
    EXPECT_GE(std::filesystem::file_size(dir.path() / "out.bin"), seen.size() + bytes.size());
    seen.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  {
    testing::OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body);
    download_archive(server.url(), 3, dir.path() / "out.bin",
                     [](const std::string&, std::optional<double>) {}, &tap);
  }
  EXPECT_EQ(seen, body);
}

TEST(DownloadTap, AFailureOfTheTapStopsTheDownloadAndIsRaised) {
  TempDir dir("download-test-");
  const std::string body(3 * 1048576 / 2, 'x');
  std::uint64_t pieces = 0;
  DownloadTap tap;
  tap.written = [&](std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    ++pieces;
    throw NotFoundError("refused by the tap");
  };
  testing::OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body);
  try {
    download_archive(server.url(), 3, dir.path() / "out.bin",
                     [](const std::string&, std::optional<double>) {}, &tap);
    ADD_FAILURE() << "the download went on";
  } catch (const NotFoundError& failure) {
    EXPECT_STREQ(failure.what(), "refused by the tap");
  }
  EXPECT_EQ(pieces, 1u);
}

}  // namespace
}  // namespace vorlen
