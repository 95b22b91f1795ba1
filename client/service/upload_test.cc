#include "service/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <optional>
#include <utility>
#include <vector>

#include "core/scoped_temp.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "service/http.h"
#include "service/http_testing.h"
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

// Once the whole body is out the server may be storing it: the wait for
// its answer is the idle bound and a second more per STORE_RATE bytes,
// since a cut there and a second try would store the archive twice.
TEST(Upload, AServerSilentAfterTheBodyIsWaitedForLongerTheLargerTheBody) {
  const ScopedIdleBound bound(std::chrono::milliseconds(250));
  struct Row {
    const char* name;
    std::uint64_t file_size;
    std::chrono::milliseconds wait;
  };
  const Row rows[] = {
      {"a small body", 100000, std::chrono::milliseconds(250)},
      {"a body past STORE_RATE bytes", STORE_RATE, std::chrono::milliseconds(1250)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir("upload-test-");
    std::ofstream(dir.path() / "game.tgz").close();
    std::filesystem::resize_file(dir.path() / "game.tgz", row.file_size);
    testing::SequenceServer server(std::vector<testing::Answer>{testing::stalled_after("")});
    const auto start = std::chrono::steady_clock::now();
    try {
      upload_archive_with_result(server.url(), dir.path() / "game.tgz", {{"name", "My Game"}});
      ADD_FAILURE() << "no failure";
    } catch (const ConnectionError& failure) {
      EXPECT_EQ(std::string(failure.what()), "the server stopped answering: nothing came or went for " +
                                                 std::to_string(row.wait.count()) + " milliseconds");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, row.wait);
  }
}

// Takes one upload: reads its head and the first `pause_after` bytes of its
// body, says so, and reads the rest only once told to go on; answers a
// whole body with a new record. Counts the body bytes that arrived.
class PausingUploadServer {
 public:
  static constexpr const char* ANSWER =
      "HTTP/1.1 201 Created\r\nContent-Length: 28\r\n\r\n{\"id\": 4, \"name\": \"My Game\"}";

  explicit PausingUploadServer(std::size_t pause_after) : listener_(1), pause_after_(pause_after) {
    thread_ = std::thread([this] { serve(); });
  }
  ~PausingUploadServer() {
    go_on();
    thread_.join();
  }
  const std::string& url() const { return listener_.url(); }
  // Waits until the server holds the body at its pause.
  void wait_for_pause() { paused_.get_future().wait(); }
  void go_on() {
    if (!resumed_) {
      resumed_ = true;
      resume_.set_value();
    }
  }
  std::uint64_t body_received() const { return body_received_; }
  std::uint64_t body_announced() const { return body_announced_; }

 private:
  void serve() {
    const int connection = accept(listener_.fd(), nullptr, nullptr);
    if (connection < 0) return;
    std::string request;
    testing::read_request_head(connection, request);
    const std::size_t end = request.find("\r\n\r\n") + 4;
    const std::size_t length = request.find("Content-Length: ");
    body_announced_ = std::stoull(request.substr(length + 16));
    std::uint64_t received = request.size() - end;
    char buffer[65536];
    bool paused = false;
    for (;;) {
      if (!paused && received >= pause_after_) {
        paused = true;
        paused_.set_value();
        resume_future_.wait();
      }
      if (received >= body_announced_) {
        testing::send_whole(connection, ANSWER);
        break;
      }
      const ssize_t got = read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      received += static_cast<std::uint64_t>(got);
    }
    if (!paused) paused_.set_value();
    body_received_ = received;
    close(connection);
  }

  testing::LoopbackListener listener_;
  std::size_t pause_after_;
  std::promise<void> paused_;
  std::promise<void> resume_;
  std::shared_future<void> resume_future_ = resume_.get_future().share();
  bool resumed_ = false;
  std::uint64_t body_received_ = 0;
  std::uint64_t body_announced_ = 0;
  std::thread thread_;
};

TEST(Upload, AFileThatChangesWhileItIsSentFailsBeforeTheBodyEnds) {
  TempDir dir("upload-test-");
  const std::filesystem::path file = dir.path() / "game.tgz";
  // Far more than the socket buffers hold, so the end of the file is read
  // only after the server lets the body go on.
  std::ofstream(file).close();
  std::filesystem::resize_file(file, 128ULL << 20);
  PausingUploadServer server(1 << 20);
  std::string message;
  std::thread upload([&] {
    try {
      upload_archive_with_result(server.url(), file, {{"name", "My Game"}});
    } catch (const Failure& failure) {
      message = failure.what();
    }
  });
  server.wait_for_pause();
  std::ofstream(file, std::ios::app) << "appended";
  server.go_on();
  upload.join();
  EXPECT_EQ(message, "cannot read '" + file.string() + "': the file changed while it was sent");
  // The server never saw a whole body, so it stores nothing.
  EXPECT_LT(server.body_received(), server.body_announced());
}

// A change to the file while it is sent, made at a byte the server holds
// the body at. A rename or removal over the open file leaves the bytes
// sent whole and unchanged, and moves the change time together with the
// link count; a write does not, even with its modification time put back.
TEST(Upload, AChangeWhileSentFailsUnlessTheOpenFileKeptItsBytes) {
  struct Row {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    bool fails;
  };
  const Row rows[] = {
      {"another file renamed over it",
       [](const std::filesystem::path& file) {
         std::ofstream(file.string() + ".new") << "another archive";
         std::filesystem::rename(file.string() + ".new", file);
       },
       false},
      {"removed", [](const std::filesystem::path& file) { std::filesystem::remove(file); }, false},
      {"a write with its modification time put back",
       [](const std::filesystem::path& file) {
         struct stat before {};
         ASSERT_EQ(stat(file.c_str(), &before), 0);
         const FileHandle writer(open(file.c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_EQ(pwrite(writer.get(), "x", 1, 0), 1);
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(futimens(writer.get(), times), 0);
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir("upload-test-");
    const std::filesystem::path file = dir.path() / "game.tgz";
    // Far more than the socket buffers hold, so the end of the file is read
    // only after the server lets the body go on.
    std::ofstream(file).close();
    std::filesystem::resize_file(file, 64ULL << 20);
    PausingUploadServer server(1 << 20);
    std::optional<std::string> message;
    std::thread upload([&] {
      try {
        upload_archive_with_result(server.url(), file, {{"name", "My Game"}});
      } catch (const Failure& failure) {
        message = failure.what();
      }
    });
    server.wait_for_pause();
    row.change(file);
    server.go_on();
    upload.join();
    if (row.fails) {
      EXPECT_EQ(message, "cannot read '" + file.string() + "': the file changed while it was sent");
      EXPECT_LT(server.body_received(), server.body_announced());
    } else {
      EXPECT_EQ(message, std::nullopt);
      EXPECT_EQ(server.body_received(), server.body_announced());
    }
  }
}

// A file another process holds open for writing may change with no time
// moving at all: a page of a shared mapping already written stays
// writable, and further writes through it touch no time. Such a file is
// read again once sent, and must hold the bytes that went out.
TEST(Upload, AFileRewrittenThroughASharedMappingWhileSentFails) {
  TempDir dir("upload-test-");
  const std::filesystem::path file = dir.path() / "game.tgz";
  std::ofstream(file).close();
  std::filesystem::resize_file(file, 64ULL << 20);
  const FileHandle writer(open(file.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(writer.get(), 0);
  void* mapped = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, writer.get(), 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* bytes = static_cast<char*>(mapped);
  bytes[0] = 'a';  // the page is dirty and writable from here on
  PausingUploadServer server(1 << 20);
  std::optional<std::string> message;
  std::thread upload([&] {
    try {
      upload_archive_with_result(server.url(), file, {{"name", "My Game"}});
    } catch (const Failure& failure) {
      message = failure.what();
    }
  });
  server.wait_for_pause();
  bytes[1] = 'b';  // among the bytes already sent
  server.go_on();
  upload.join();
  munmap(mapped, 4096);
  EXPECT_EQ(message, "cannot read '" + file.string() + "': the file changed while it was sent");
  EXPECT_LT(server.body_received(), server.body_announced());
}

}  // namespace
}  // namespace vorlen
