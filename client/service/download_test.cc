/*
 * Runs download_destination and download_archive against loopback servers that send prepared
 * bytes, then compares the files left behind, the observer's reports, the tap's calls, the
 * failures raised and the requests received. Answers are raw HTTP text, so a test breaks a
 * transfer by announcing more bytes than it sends. Tests of a single answer mostly use a
 * OneShotServer; those about resuming go through ResumeRun, which gives a sequence of answers,
 * records the waits instead of sleeping and mirrors the file through the tap. Archive contents
 * come from version_bytes, whose versions differ at every position, so a file joined from two of
 * them cannot pass for either.
 */
#include "service/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "core/scoped_temp.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "core/newer_calls_testing.h"
#include "service/loopback_server_testing.h"
#include "service/recorded_activity_testing.h"
#include "service/resume.h"
#include "service/http_testing.h"
#include "service/resume_testing.h"

namespace vorlen {
namespace {

// The rows pin how an offer is judged. It is decoded and trimmed at its ends, a control character
// anywhere in it then rejects it, and the final component must be neither hidden, nor dots only,
// nor too long. So 'x%1B/b.tgz' falls back although 'b.tgz' alone would do, while '%09g.tgz%0A'
// loses its tab and newline to the trimming and becomes 'g.tgz'.
TEST(DownloadDestination, UsesOnlyTheFinalComponentOfTheOfferedName) {
  TempDir dir("download-test-");
  struct Row {
    const char* name;
    HeaderList headers;
    // The name expected inside the directory; 'archive-7.bin' is the fallback for the ID 7 passed
    // below.
    std::string expected;
  };
  // A C1 control is refused only when it decodes: %C2%9B is UTF-8 for U+009B and leads to the
  // fallback, while a lone %9B is not valid UTF-8, is dropped, and leaves 'a2J.tgz'. The two long
  // names stand on either side of the limit: 255 bytes are kept, 256 are not, 255 being the usual
  // longest file name on Linux file systems.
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
    // The output is an existing directory, which is what brings the headers into play.
    DownloadDestination chosen = download_destination(dir.path(), head, 7);
    EXPECT_EQ(chosen.path, dir.path() / row.expected);
    // True for the fallback name as well: the flag says that the user did not type the file name,
    // whether or not the server's offer was used.
    EXPECT_TRUE(chosen.server_named);
  }
}

// The directory exists but 'mine.tgz' in it does not, so the path is taken as the file's own name
// and the offered one is ignored.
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
  // The tests pass an observer throughout, even one that does nothing, because without it each
  // finished download would print its line into the test output.
  download_archive(server.url(), 3, dir / "out.bin",
                   [&](const std::string& message, std::optional<double> fraction) {
                     reports.emplace_back(message, fraction);
                   });
  return reports;
}

TEST(DownloadProgress, ReportsEachPieceWithAFractionOfTheAnnouncedTotal) {
  TempDir dir("download-test-");
  // 3 * 1048576 / 2 is 1572864 bytes, which the reports show as '1.5 MB': their unit is 1048576
  // bytes.
  const std::string body(3 * 1048576 / 2, 'x');
  std::vector<Report> reports = download_reports(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, dir.path());
  // The opening report, one piece and the closing report at the least. How many pieces there are
  // depends on how the bytes arrive, so both ends are checked exactly and the middle by a loop.
  // The bound also keeps the index size() - 2 valid.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), Report("Preparing download\u2026", 0.0));
  EXPECT_EQ(reports.back(), Report("Download completed: " + (dir.path() / "out.bin").string(), 1.0));
  EXPECT_EQ(reports[reports.size() - 2], Report("Downloading archive\u2026 1.5 MB", 1.0));
  for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
    SCOPED_TRACE(reports[i].first);
    // rfind with position 0 looks for the text at the start only, so this is a prefix test; the
    // amount that follows is left open.
    EXPECT_EQ(reports[i].first.rfind("Downloading archive\u2026 ", 0), 0u);
    // Fatal rather than an expectation, because the next line reads the value.
    ASSERT_TRUE(reports[i].second.has_value());
    EXPECT_GT(*reports[i].second, 0.0);
  }
  std::ifstream written(dir.path() / "out.bin", std::ios::binary);
  std::stringstream content;
  content << written.rdbuf();
  EXPECT_EQ(content.str(), body);
}

// Without a total there is nothing to divide by, and a total of 0 must not be divided by either.
// An empty body also brings no piece, so that row has just the opening and the closing report.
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
    // The row that announces 0 bytes gets no body. The other gets 'abc', which ends with the
    // connection, and three bytes are shown as '0.0 MB'.
    const bool has_body = row.head.find("Content-Length: 0") == std::string::npos;
    std::vector<Report> reports = download_reports(row.head + (has_body ? "abc" : ""), dir.path());
    std::vector<Report> expected = {{"Preparing download\u2026", 0.0}};
    if (has_body) expected.emplace_back("Downloading archive\u2026 0.0 MB", std::nullopt);
    expected.emplace_back("Download completed: " + (dir.path() / "out.bin").string(), 1.0);
    EXPECT_EQ(reports, expected);
  }
}

// The count must rise from one report to the next and the total must stay as announced. The end
// mark comes last in the failing row too, so whoever shows the activity learns that it is over.
TEST(DownloadActivity, ReportsBytesAgainstTheTotalThenTheEnd) {
  struct Row {
    const char* name;
    std::string response;
    // The count in the last report before the end mark.
    std::uint64_t last_done;
    std::optional<std::uint64_t> total;
    bool fails;
  };
  const std::string body(3 * 1048576 / 2, 'x');
  // The last row announces 1572865 bytes and sends 1572864. It offers no ranges, so the missing
  // byte cannot be asked for: the download fails with the count at 1572864.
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
      // `previous` starts at 0, so this also rules out a report made before any byte has come.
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
  // Byte i is i * 7 + i / 251 modulo 256; byte 251, for example, is 1757 + 1 = 1758, which leaves
  // 222. The first term alone repeats every 256 bytes. The second shifts it slowly, so a piece
  // that is moved by 256 bytes does not go unnoticed.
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
    // Calls without bytes can come while the download waits. They are let through so that `pieces`
    // counts just the calls that brought data.
    if (bytes.empty()) return;
    ++pieces;
    throw NotFoundError("refused by the tap");
  };
  testing::OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body);
  try {
    download_archive(server.url(), 3, dir.path() / "out.bin",
                     [](const std::string&, std::optional<double>) {}, &tap);
    // Reached only if download_archive returns, which would mean that the tap's exception was
    // swallowed.
    ADD_FAILURE() << "the download went on";
  } catch (const NotFoundError& failure) {
    EXPECT_STREQ(failure.what(), "refused by the tap");
  }
  // The throw came at the first piece, and no later one reached the tap.
  EXPECT_EQ(pieces, 1u);
}

// The archive in its first and its changed version.
std::string version_bytes(std::size_t size, int version) {
  std::string bytes(size, '\0');
  // Byte i is i * 13 + i / 97 + version * 71 modulo 256: byte 0 is 71 in version 1 and 142 in
  // version 2. At the same position the versions 1 to 4 used here differ by 71, 142 or 213, never
  // by a multiple of 256, so a single byte from the wrong version fails a comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + i / 97 + version * 71);
  return bytes;
}

// The two versions differ in length as well, 300000 against 250000 bytes, so a total carried over
// from one to the other shows up too.
const std::string FIRST = version_bytes(300000, 1);
const std::string CHANGED = version_bytes(250000, 2);
// The two things an answer must have for its download to be resumed: the offer of byte ranges, and
// a strong tag that names the version.
const std::string RANGES_V1 = "Accept-Ranges: bytes\r\nETag: \"v1\"\r\n";
// Where the first answer breaks in many of the tests, leaving 180000 bytes of FIRST to fetch. An
// attempt that brings this much counts as fruitful, so the wait after it is 1 second.
const std::size_t CUT = 120000;

// A 200 answer announcing all of `body` and sending its first `sent` bytes.
std::string whole(const std::string& body, const std::string& headers, std::size_t sent) {
  // The length announced is that of the full body even when less is sent, which is how a broken
  // connection is made: whole(FIRST, RANGES_V1, CUT) announces 300000 bytes and ends after 120000.
  // `headers` must be empty or end with a line break, because the blank line that closes the head
  // follows it directly.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
         "\r\n" + body.substr(0, sent);
}

// A 206 answer with the part of `body` from `from`, sending `sent` bytes of
// it, naming its version by `headers`.
std::string part(const std::string& body, std::size_t from, std::size_t sent = std::string::npos,
                 const std::string& headers = RANGES_V1) {
  // The last position in Content-Range is inclusive: from 120000 of 300000 bytes gives a length of
  // 180000 and 'bytes 120000-299999/300000'. A smaller `sent` breaks the part off without changing
  // its headers, and npos sends all the rest. `from` must not lie past the end of `body`, or
  // substr throws.
  return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size() - from) +
         "\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
         "/" + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body.substr(from, sent);
}

// A file that is missing reads as an empty string here. Tests that care whether a file exists look
// at the directory instead.
std::string file_content(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool has_line(const std::string& head, const std::string& line) {
  // Both line breaks belong to the match, so the line must be complete: 'Range: bytes=1000-' is
  // found neither in 'Range: bytes=1000-1999' nor in an If-Range line. The request line has no
  // line break before it and cannot match.
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

// A file holding 'precious' stands at the destination before each download. If it is still there
// afterwards, the answer was refused before the file was replaced.
TEST(DownloadWhole, SucceedsOnlyWithTheAnnouncedLength) {
  struct Row {
    const char* name;
    std::string response;
    const char* message;  // nothing: success
    std::string file;     // what the destination holds afterwards
  };
  const std::string half = FIRST.substr(0, 150000);
  // The 206 answer is complete in itself, with 150000 bytes announced and sent. Counting bytes
  // would therefore accept it and pass off half an archive as the whole; it is refused because no
  // range was asked for.
  const Row rows[] = {
      {"a part to a request for the whole archive",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-149999/300000\r\n"
       "Content-Length: 150000\r\n\r\n" + half,
       "the server answered 206 Partial Content to a request for the whole archive", "precious"},
      {"the announced length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", nullptr, "hello"},
      {"no length: the body ends with the connection",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", nullptr, "hello"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir("download-test-");
    {
      std::ofstream(dir.path() / "out.bin", std::ios::binary) << "precious";
    }
    testing::OneShotServer server(row.response);
    try {
      download_archive(server.url(), 3, dir.path() / "out.bin",
                       [](const std::string&, std::optional<double>) {});
      EXPECT_EQ(row.message, nullptr);
    } catch (const Failure& failure) {
      ASSERT_NE(row.message, nullptr) << failure.what();
      EXPECT_STREQ(failure.what(), row.message);
    }
    EXPECT_EQ(file_content(dir.path() / "out.bin"), row.file);
  }
}

// An answer that gives its length two ways may be read as one body here
// and another by the server or a proxy; chunks beside a length may never
// end. Not a byte of it reaches the file, which is not even opened.
TEST(DownloadWhole, AnAnswerFramedTwoWaysWritesNothing) {
  const char* both = "the server's answer is malformed: it has both Content-Length and Transfer-Encoding";
  const char* two = "the server's answer is malformed: it announces two different lengths";
  struct Row {
    const char* name;
    std::string head;
    std::string body;
    const char* message;  // nothing: success
  };
  // 'hello' as one chunk of 5 bytes, then the chunk of size 0 that ends the body.
  const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
  // Agreement between the two does not help: chunks that add up to the announced 5 bytes are
  // refused as well, whatever the order and letter case of the headers, and so is an encoding
  // other than chunks. A repeated Content-Length passes when its values are equal, since it then
  // still names a single length.
  const Row rows[] = {
      {"a length and chunks that never end", "Content-Length: 1000\r\nTransfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n5\r\nworld\r\n", both},
      {"chunks that end before the announced length",
       "Content-Length: 10\r\nTransfer-Encoding: chunked\r\n", chunks, both},
      {"chunks that run past the announced length", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
       chunks, both},
      {"chunks that match the length, named first and in small letters",
       "transfer-encoding: chunked\r\ncontent-length: 5\r\n", chunks, both},
      {"a length beside an encoding other than chunks", "Content-Length: 5\r\nTransfer-Encoding: identity\r\n",
       "hello", both},
      {"two different lengths", "Content-Length: 5\r\nContent-Length: 3\r\n", "hello", two},
      {"the same length twice", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir("download-test-");
    {
      std::ofstream(dir.path() / "out.bin", std::ios::binary) << "precious";
    }
    testing::OneShotServer server("HTTP/1.1 200 OK\r\n" + row.head + "\r\n" + row.body);
    try {
      download_archive(server.url(), 3, dir.path() / "out.bin",
                       [](const std::string&, std::optional<double>) {});
      EXPECT_EQ(row.message, nullptr);
      EXPECT_EQ(file_content(dir.path() / "out.bin"), "hello");
    } catch (const Failure& failure) {
      ASSERT_NE(row.message, nullptr) << failure.what();
      EXPECT_STREQ(failure.what(), row.message);
      EXPECT_EQ(file_content(dir.path() / "out.bin"), "precious");
    }
  }
}

// Lets tests that give plain texts share the constructor for Answers, which the tests with
// stalling, trickling or request-dependent answers use directly.
std::vector<testing::Answer> answers_of(std::vector<std::string> responses) {
  std::vector<testing::Answer> answers;
  for (std::string& response : responses) answers.emplace_back(std::move(response));
  return answers;
}

// Downloads into a fresh directory from a server answering `responses` in
// turn, with the waits between attempts recorded instead of slept, and
// every byte and restart the tap sees.
struct ResumeRun {
  explicit ResumeRun(std::vector<std::string> responses) : ResumeRun(answers_of(std::move(responses))) {}
  explicit ResumeRun(std::vector<testing::Answer> responses) : server(std::move(responses)) {
    // This hook and the tap's callbacks hold `this`, so the object must stay where it was made.
    // That is why copying is deleted, and why the destructor takes the hook out before the vector
    // it writes to is gone.
    set_resume_sleep([this](std::chrono::seconds delay) { waits.push_back(delay.count()); });
    tap.written = [this](std::span<const std::uint8_t> bytes) {
      tapped.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    // The file starts over and so must its mirror: without the clear, `tapped` would keep the
    // abandoned bytes in front of the new ones.
    tap.restarted = [this] {
      ++restarts;
      tapped.clear();
    };
    tap.retrying = [this] {
      // Counted before the throw, so a refused retry is included.
      ++retries;
      if (retry_refusal) throw NotFoundError(*retry_refusal);
    };
  }
  ~ResumeRun() { set_resume_sleep(nullptr); }
  ResumeRun(const ResumeRun&) = delete;
  ResumeRun& operator=(const ResumeRun&) = delete;

  void download() {
    download_archive(server.url(), 3, dir.path() / "out.bin",
                     [](const std::string&, std::optional<double>) {}, &tap);
  }
  std::string written() const { return file_content(dir.path() / "out.bin"); }

  TempDir dir{"download-test-"};
  testing::SequenceServer server;
  // The seconds asked for before each new attempt, in order; no time passes for them.
  std::vector<long> waits;
  DownloadTap tap;
  // What the file should hold by the tap's account: the bytes written since the last restart.
  std::string tapped;
  int restarts = 0;
  int retries = 0;
  // What the tap throws when the download would be taken up again.
  std::optional<std::string> retry_refusal;
};

// The first answer brings 120000 of 300000 bytes and the part brings the other 180000, so the tap
// sees one unbroken run without a restart. The second request names both the offset and the tag,
// which lets a server whose archive has changed answer with the whole new one instead of a part
// that does not fit.
TEST(DownloadResume, TakesABrokenTransferUpWhereItStopped) {
  ResumeRun run({whole(FIRST, RANGES_V1, 120000), part(FIRST, 120000)});
  run.download();
  EXPECT_EQ(run.written(), FIRST);
  EXPECT_EQ(run.tapped, FIRST);
  EXPECT_EQ(run.restarts, 0);
  EXPECT_EQ(run.waits, (std::vector<long>{1}));
  EXPECT_EQ(run.retries, 1);
  const std::vector<std::string> requests = run.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Finds 'If-Range' just as well, so the first request carries neither header.
  EXPECT_EQ(requests[0].find("Range"), std::string::npos);
  EXPECT_EQ(requests[1].rfind("GET /archives/3/download HTTP/1.1\r\n", 0), 0u);
  // The archive's own bytes are asked for, never an encoding of them.
  EXPECT_TRUE(has_line(requests[0], "Accept-Encoding: identity"));
  EXPECT_TRUE(has_line(requests[1], "Accept-Encoding: identity"));
  EXPECT_TRUE(has_line(requests[1], "Range: bytes=120000-"));
  EXPECT_TRUE(has_line(requests[1], "If-Range: \"v1\""));
}

TEST(DownloadResume, UsesTheDateWhenThereIsNoEntityTag) {
  const std::string modified = "Last-Modified: Tue, 15 Dec 2026 08:00:00 GMT\r\n";
  // Date is one second later than Last-Modified, which is enough for the date to name a version.
  // The next test makes the two equal.
  const std::string dated = "Accept-Ranges: bytes\r\n" + modified +
                            "Date: Tue, 15 Dec 2026 08:00:01 GMT\r\n";
  // The first answer gave no tag, so the part is joined on the strength of its matching date
  // alone.
  ResumeRun run({whole(FIRST, dated, 5), part(FIRST, 5, std::string::npos, modified)});
  run.download();
  EXPECT_EQ(run.written(), FIRST);
  ASSERT_EQ(run.server.requests().size(), 2u);
  EXPECT_TRUE(has_line(run.server.requests()[1], "If-Range: Tue, 15 Dec 2026 08:00:00 GMT"));
}

// An archive modified in the very second of the answer could change again within that second and
// keep the same date, so the date does not name one version. The break then ends the download
// although a fitting part stands ready: one request is made, and the first 120000 bytes stay in
// the file.
TEST(DownloadResume, ADateAsRecentAsTheAnswerIsNoValidator) {
  const std::string modified = "Last-Modified: Tue, 15 Dec 2026 08:00:00 GMT\r\n";
  const std::string same_second = "Accept-Ranges: bytes\r\n" + modified +
                                  "Date: Tue, 15 Dec 2026 08:00:00 GMT\r\n";
  ResumeRun run({whole(FIRST, same_second, CUT), part(FIRST, CUT, std::string::npos, modified)});
  EXPECT_THROW(run.download(), ConnectionLost);
  EXPECT_EQ(run.server.requests().size(), 1u);
  EXPECT_EQ(run.written(), FIRST.substr(0, CUT));
}

// Large enough for many attempts of FRUITFUL_ATTEMPT_BYTES each.
const std::string LARGE = version_bytes(4 << 20, 3);

// A first answer and parts that each bring `step` bytes of LARGE and break.
std::vector<std::string> steps_of(std::size_t step, std::size_t count) {
  // Answer i, counted from 0, covers the bytes from i * step to (i + 1) * step while announcing
  // everything up to the end of LARGE, and so it breaks. (count - 1) * step must not pass the size
  // of LARGE, because part() cannot start beyond it.
  std::vector<std::string> responses = {whole(LARGE, RANGES_V1, step)};
  for (std::size_t i = 1; i < count; ++i) responses.push_back(part(LARGE, i * step, step));
  return responses;
}

TEST(DownloadResume, GoesOnWhileEachAttemptBringsEnough) {
  // More breaks than the limit of fruitless attempts: each brought enough.
  const std::size_t step = FRUITFUL_ATTEMPT_BYTES;
  std::vector<std::string> responses = steps_of(step, 10);
  responses.push_back(part(LARGE, 10 * step));
  ResumeRun run(responses);
  run.download();
  EXPECT_EQ(run.written(), LARGE);
  EXPECT_EQ(run.tapped, LARGE);
  EXPECT_EQ(run.waits, std::vector<long>(10, 1));
}

TEST(DownloadResume, AttemptsThatBringTooLittleEndTheDownload) {
  // One byte below the threshold, so even the first answer is fruitless. The wait is 2 to the
  // power of the fruitless attempts in a row, which is why it begins at 2 here and goes on with 4,
  // 8 and 16. The fifth fruitless attempt ends the download without another wait.
  const std::size_t step = FRUITFUL_ATTEMPT_BYTES - 1;
  ResumeRun run(steps_of(step, 20));
  EXPECT_THROW(run.download(), ConnectionLost);
  EXPECT_EQ(run.server.requests().size(), static_cast<std::size_t>(RESUME_ATTEMPTS));
  EXPECT_EQ(run.waits, (std::vector<long>{2, 4, 8, 16}));
  // Bytes too few to count as progress are kept all the same: the file holds those of all the
  // attempts, end to end.
  EXPECT_EQ(run.written(), LARGE.substr(0, RESUME_ATTEMPTS * step));
}

TEST(DownloadResume, RequestsInAllAreBoundedToo) {
  // Each attempt brings just enough to count, and the server never ends.
  const std::size_t step = FRUITFUL_ATTEMPT_BYTES + 1;
  // Each attempt counts as progress, so the limit on fruitless ones never takes effect. The 60
  // answers prepared are more than the 50 requests allowed, which leaves REQUEST_BUDGET as the
  // bound that ends the download.
  ResumeRun run(steps_of(step, 60));
  try {
    run.download();
    ADD_FAILURE() << "accepted";
  } catch (const ConnectionLost& failure) {
    // The line says how hard the download tried before the last cause.
    EXPECT_EQ(std::string(failure.what())
                  .rfind("gave up after 50 requests, 49 of them resuming the download: "
                         "connection lost while reading the answer: ", 0),
              0u)
        << failure.what();
  }
  EXPECT_EQ(run.server.requests().size(), static_cast<std::size_t>(REQUEST_BUDGET));
  EXPECT_EQ(run.written(), LARGE.substr(0, REQUEST_BUDGET * step));
}

// The break after 120000 bytes is fruitful and gives the wait of 1 second. An answer with nothing
// at all and one with a head but no body then give 2 and 4. The offset does not move meanwhile, so
// the last part still fits at 120000.
TEST(DownloadResume, WaitsLongerAfterEachFruitlessAttempt) {
  // Two answers that end before a byte, then the rest.
  ResumeRun run({whole(FIRST, RANGES_V1, CUT), "", part(FIRST, CUT, 0), part(FIRST, CUT)});
  run.download();
  EXPECT_EQ(run.written(), FIRST);
  EXPECT_EQ(run.waits, (std::vector<long>{1, 2, 4}));
}

// The server has one answer, so each request after the first brings nothing. One fruitful and five
// fruitless attempts make 6 requests, with the five waits between them and none after the last.
TEST(DownloadResume, GivesUpAfterFiveAttemptsInARowWithNothingNew) {
  ResumeRun run({whole(FIRST, RANGES_V1, CUT)});
  EXPECT_THROW(run.download(), ConnectionLost);
  EXPECT_EQ(run.waits, (std::vector<long>{1, 2, 4, 8, 16}));
  EXPECT_EQ(run.server.requests().size(), 1u + RESUME_ATTEMPTS);
  // The tap hears of every break, the last one too.
  EXPECT_EQ(run.retries, 1 + RESUME_ATTEMPTS);
  // What came stays, as after any broken download.
  EXPECT_EQ(run.written(), FIRST.substr(0, CUT));
}

TEST(DownloadResume, ARefusalBeforeRetryingEndsTheDownload) {
  ResumeRun run({whole(FIRST, RANGES_V1, CUT), part(FIRST, CUT)});
  // The part that would complete the archive is ready, so the refusal alone ends the download. The
  // tap's own exception comes out unchanged, without a 'gave up after' in front.
  run.retry_refusal = "the check wants no more";
  try {
    run.download();
    ADD_FAILURE() << "accepted";
  } catch (const NotFoundError& failure) {
    EXPECT_STREQ(failure.what(), "the check wants no more");
  }
  EXPECT_EQ(run.retries, 1);
  // At once: no wait, no second request.
  EXPECT_TRUE(run.waits.empty());
  EXPECT_EQ(run.server.requests().size(), 1u);
  EXPECT_EQ(run.written(), FIRST.substr(0, CUT));
}

// The second request asks for the bytes from 200000 on under the tag \"v1\", and a 200 answer with
// the whole of \"v2\" comes back. Nothing of the first version may remain, so the file is written
// again from byte 0 and the tap is told once that its bytes are void.
TEST(DownloadResume, AChangedArchiveStartsTheFileOver) {
  const std::string changed_tag = "Accept-Ranges: bytes\r\nETag: \"v2\"\r\n";
  ResumeRun run({whole(FIRST, RANGES_V1, 200000), whole(CHANGED, changed_tag, CHANGED.size())});
  run.download();
  EXPECT_EQ(run.written(), CHANGED);
  EXPECT_EQ(run.restarts, 1);
  EXPECT_EQ(run.tapped, CHANGED);
}

// After starting over, the offset and the tag must both come from the new answer. The third
// request therefore asks from 1000 under \"v2\"; asking from 200000 or under \"v1\" would mean
// that state of the first version had survived.
TEST(DownloadResume, AChangedArchiveIsItselfResumedByItsOwnTag) {
  const std::string changed_tag = "Accept-Ranges: bytes\r\nETag: \"v2\"\r\n";
  std::string changed_part = part(CHANGED, 1000);
  // part() names version 1 by default. The search meets the tag in the head before it gets to the
  // body, and the new tag is equally long, 4 characters with its quotes.
  changed_part.replace(changed_part.find("\"v1\""), 4, "\"v2\"");
  ResumeRun run({whole(FIRST, RANGES_V1, 200000), whole(CHANGED, changed_tag, 1000), changed_part});
  run.download();
  EXPECT_EQ(run.written(), CHANGED);
  EXPECT_EQ(run.tapped, CHANGED);
  const std::vector<std::string> requests = run.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(has_line(requests[2], "Range: bytes=1000-"));
  EXPECT_TRUE(has_line(requests[2], "If-Range: \"v2\""));
  // Starting over brought too few bytes to count as progress.
  EXPECT_EQ(run.waits, (std::vector<long>{1, 2}));
}

// The second answer has the right range but does not show that it belongs to the version in the
// file, so none of it is written. The next request goes out without a range, and its whole answer
// starts the file over. A missing validator is treated like a different one, and so is the weak
// form of the same tag, since a weak tag does not promise equal bytes.
TEST(DownloadResume, APartOfAnotherVersionIsNeverJoined) {
  const std::string modified = "Last-Modified: Tue, 15 Dec 2026 08:00:00 GMT\r\n";
  const std::string dated =
      "Accept-Ranges: bytes\r\n" + modified + "Date: Tue, 15 Dec 2026 09:00:00 GMT\r\n";
  struct Row {
    const char* name;
    std::string offering;  // the headers of the first answer
    std::string part;      // the validators of the resumed part
  };
  const Row rows[] = {
      {"another tag", RANGES_V1, "ETag: \"v2\"\r\n"},
      {"no tag", RANGES_V1, ""},
      {"the weak form of the tag", RANGES_V1, "ETag: W/\"v1\"\r\n"},
      {"another date", dated, "Last-Modified: Tue, 15 Dec 2026 08:30:00 GMT\r\n"},
      {"no date", dated, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResumeRun run({whole(FIRST, row.offering, CUT), part(FIRST, CUT, std::string::npos, row.part),
                   whole(CHANGED, "", CHANGED.size())});
    run.download();
    EXPECT_EQ(run.written(), CHANGED);
    EXPECT_EQ(run.tapped, CHANGED);
    EXPECT_EQ(run.restarts, 1);
    // Both the cut and the part that could not be used are reported as breaks. The part brought
    // nothing, which makes the second wait 2 seconds.
    EXPECT_EQ(run.retries, 2);
    EXPECT_EQ(run.waits, (std::vector<long>{1, 2}));
    const std::vector<std::string> requests = run.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(has_line(requests[1], "Range: bytes=120000-"));
    // The whole archive is asked for again, as the first time.
    EXPECT_EQ(requests[2], requests[0]);
  }
}

// The mismatched part makes the third request ask for the whole archive, and a part in reply is
// refused even though it runs from byte 0 to the end. No restart is signalled and the 120000 bytes
// stay: the file starts over once a whole answer is accepted, not when it is asked for.
TEST(DownloadResume, APartToTheRequestForTheWholeArchiveAgainIsRefused) {
  ResumeRun run({whole(FIRST, RANGES_V1, CUT), part(CHANGED, CUT, std::string::npos, ""),
                 part(CHANGED, 0)});
  try {
    run.download();
    ADD_FAILURE() << "accepted";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(),
                 "the server answered 206 Partial Content to a request for the whole archive");
  }
  EXPECT_EQ(run.server.requests().size(), 3u);
  EXPECT_EQ(run.restarts, 0);
  EXPECT_EQ(run.written(), FIRST.substr(0, CUT));
}

TEST(DownloadResume, NeverSplicesAPartThatDoesNotFit) {
  struct Row {
    const char* name;
    std::string second;
    const char* message;
  };
  // Right version and right bytes, but beginning at 0: appended at 120000 it would repeat the
  // start of the archive in the middle of the file.
  std::string from_start = part(FIRST, 0);
  const Row rows[] = {
      {"the whole archive as a part", from_start,
       "cannot resume the download: the server sent 'bytes 0-299999/300000' for "
       "'bytes 120000-299999/300000'"},
      {"another status", "HTTP/1.1 204 No Content\r\n\r\n",
       "cannot resume the download: the server answered 204 No Content"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResumeRun run({whole(FIRST, RANGES_V1, 120000), row.second});
    try {
      run.download();
      ADD_FAILURE() << "accepted";
    } catch (const ConnectionLost& failure) {
      ADD_FAILURE() << "tried again: " << failure.what();
    } catch (const Failure& failure) {
      EXPECT_STREQ(failure.what(), row.message);
    }
    EXPECT_EQ(run.server.requests().size(), 2u);
    EXPECT_EQ(run.written(), FIRST.substr(0, 120000));
    EXPECT_EQ(run.tapped, FIRST.substr(0, 120000));
  }
}

// A 416 is a full answer and not a cut, so it is raised at once with no further request. Its body
// goes into the exception, and the file keeps just the 120000 bytes of the archive.
TEST(DownloadResume, AnErrorStatusToTheResumedRequestEndsTheDownload) {
  ResumeRun run({whole(FIRST, RANGES_V1, 120000),
                 "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 3\r\n\r\nbad"});
  try {
    run.download();
    ADD_FAILURE() << "accepted";
  } catch (const HttpStatusError& failure) {
    EXPECT_EQ(failure.status, 416);
    EXPECT_EQ(failure.body, "bad");
  }
  EXPECT_EQ(run.server.requests().size(), 2u);
  EXPECT_EQ(run.written(), FIRST.substr(0, 120000));
}

// Resuming needs both the offer of ranges and a strong validator, and each row lacks one of them.
// A fitting part is prepared every time, so the single request shows that it was not asked for.
TEST(DownloadResume, WithoutRangesAndAValidatorABreakEndsTheDownload) {
  struct Row {
    const char* name;
    std::string headers;
  };
  const Row rows[] = {
      {"no ranges offered", "ETag: \"v1\"\r\n"},
      {"ranges without a validator", "Accept-Ranges: bytes\r\n"},
      {"ranges with a weak tag only", "Accept-Ranges: bytes\r\nETag: W/\"v1\"\r\n"},
      // If-Range may not carry a date where any entity tag was given.
      {"a weak tag hides an old date",
       "Accept-Ranges: bytes\r\nETag: W/\"v1\"\r\nLast-Modified: Tue, 15 Dec 2026 08:00:00 GMT\r\n"
       "Date: Wed, 16 Dec 2026 08:00:00 GMT\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResumeRun run({whole(FIRST, row.headers, 120000), part(FIRST, 120000)});
    try {
      run.download();
      ADD_FAILURE() << "accepted";
    } catch (const ConnectionLost& failure) {
      // No 'gave up after' comes first, because there was just one request.
      EXPECT_EQ(std::string(failure.what()).rfind("connection lost while reading the answer: ", 0), 0u);
    }
    EXPECT_EQ(run.server.requests().size(), 1u);
    EXPECT_TRUE(run.waits.empty());
  }
}


TEST(DownloadResume, AnAnswerThatStartsOverBringsNothingUntilItPassesTheFurthest) {
  // Each answer is the whole archive again, ignoring the range asked for,
  // and breaks at the same place: more than enough bytes, none of them new.
  const std::size_t cut = 2 * FRUITFUL_ATTEMPT_BYTES;
  std::vector<std::string> responses(20, whole(LARGE, RANGES_V1, cut));
  ResumeRun run(responses);
  try {
    run.download();
    ADD_FAILURE() << "accepted";
  } catch (const ConnectionLost& failure) {
    EXPECT_EQ(std::string(failure.what()).rfind("gave up after 6 requests, 5 of them resuming the download: ", 0),
              0u)
        << failure.what();
  }
  EXPECT_EQ(run.server.requests().size(), 1u + RESUME_ATTEMPTS);
  EXPECT_EQ(run.written(), LARGE.substr(0, cut));
}

TEST(DownloadResume, AnAnswerThatStartsOverAndGoesFurtherIsProgress) {
  // Starting over is no fault in itself: an answer that passes the
  // furthest point brings the bytes past it.
  std::vector<std::string> responses = {whole(LARGE, RANGES_V1, 100000)};
  // These eight answers stop at 200000, 300000 and so on up to 900000, each 100000 bytes past the
  // one before, and the tenth answer is complete. The nine breaks before it are all fruitful,
  // hence nine waits of 1 second.
  for (std::size_t i = 1; i <= 8; ++i) responses.push_back(whole(LARGE, RANGES_V1, 100000 * (i + 1)));
  responses.push_back(whole(LARGE, RANGES_V1, LARGE.size()));
  ResumeRun run(responses);
  run.download();
  EXPECT_EQ(run.written(), LARGE);
  EXPECT_EQ(run.waits, std::vector<long>(9, 1));
}

// A body announced by an earlier answer's length for its version, sent now
// without one and ended by closing the connection.
std::string unannounced(const std::string& body, std::size_t sent, const std::string& headers = RANGES_V1) {
  // Without a Content-Length the answer itself cannot tell a cut from its proper end. What tells
  // them apart is the length learnt earlier for the same tag.
  return "HTTP/1.1 200 OK\r\nConnection: close\r\n" + headers + "\r\n" + body.substr(0, sent);
}

// The first answer in each row ties the length 300000 to the tag \"v1\". Later answers with that
// tag are held to it whether they announce a length or not, while an answer under \"v2\" is not.
TEST(DownloadWhole, AVersionKeepsTheLengthItWasAnnouncedWith) {
  struct Row {
    const char* name;
    std::vector<std::string> responses;
    const char* message;  // nothing: success
    std::string file;
  };
  // In the second row the 200000 bytes go 80000 past the first cut, which is progress, and five
  // fruitless requests follow: 7 in all. In the third, the 3 bytes too many are in the file
  // although the download fails. In the fourth the contradiction already shows in the headers, so
  // the file keeps its first 120000 bytes.
  const Row rows[] = {
      {"ends short without a length: a cut, taken up again",
       {whole(FIRST, RANGES_V1, CUT), unannounced(FIRST, 200000), part(FIRST, 200000)}, nullptr, FIRST},
      {"ends short and cannot be taken up",
       {whole(FIRST, RANGES_V1, CUT), unannounced(FIRST, 200000)},
       "gave up after 7 requests, 6 of them resuming the download: ",
       FIRST.substr(0, 200000)},
      {"runs past its length", {whole(FIRST, RANGES_V1, CUT), unannounced(FIRST + "xyz", FIRST.size() + 3)},
       "the download ended after 300003 of 300000 bytes", FIRST + "xyz"},
      {"announces another length",
       {whole(FIRST, RANGES_V1, CUT), whole(CHANGED, RANGES_V1, CHANGED.size())},
       "the server announced 250000 bytes for the version \"v1\", which it had announced as 300000 bytes",
       FIRST.substr(0, CUT)},
      {"another version may have any length",
       {whole(FIRST, RANGES_V1, CUT), unannounced(CHANGED, CHANGED.size(), "ETag: \"v2\"\r\n")}, nullptr,
       CHANGED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResumeRun run(row.responses);
    try {
      run.download();
      EXPECT_EQ(row.message, nullptr);
    } catch (const Failure& failure) {
      ASSERT_NE(row.message, nullptr) << failure.what();
      // Compares as many characters as the row's message has, so a row may leave out the cause
      // that follows.
      EXPECT_EQ(std::string(failure.what()).substr(0, std::strlen(row.message)), row.message);
    }
    EXPECT_EQ(run.written(), row.file);
  }
}

// `data` as one gzip member.
std::string gzip_of(const std::string& data) {
  z_stream stream{};
  // 15 asks for a window of 32 KiB, and the 16 added to it selects the gzip header and trailer in
  // place of zlib's.
  deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the most output that one call with Z_FINISH can need, so the single deflate
  // below completes the member. The buffer is then cut to total_out, the bytes really used.
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(DownloadWhole, GzipDataWithoutALengthMustEndWhereAMemberEnds) {
  const std::string first = gzip_of(version_bytes(400000, 1));
  const std::string second = gzip_of(version_bytes(300000, 2));
  struct Row {
    const char* name;
    std::string body;
    // Whether the body passes as complete; otherwise ConnectionLost is expected.
    bool whole;
  };
  // A lone 0x1f may be gzip data cut after one byte and is refused, while 0x1f followed by 'x'
  // cannot be gzip and is taken as it is. Leaving off 5 bytes cuts into the 8-byte trailer of the
  // second member. Whatever follows a member must be another member, so 'garbage' fails.
  const Row rows[] = {
      {"one member", first, true},
      {"two members", first + second, true},
      {"cut where the members meet", first, true},  // gzip cannot tell: the tar check does
      {"cut inside the first member", first.substr(0, first.size() / 2), false},
      {"cut inside the second member", first + second.substr(0, second.size() - 5), false},
      {"cut after the first magic byte", "\x1f", false},
      {"cut after both magic bytes", "\x1f\x8b", false},
      {"cut inside the header", std::string("\x1f\x8b\x08", 3), false},
      {"a magic byte, then other data", "\x1fx", true},
      {"garbage after the member", first + "garbage", false},
      {"not gzip data: taken as it came", FIRST, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir("download-test-");
    testing::OneShotServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + row.body);
    try {
      download_archive(server.url(), 3, dir.path() / "out.bin", [](const std::string&, std::optional<double>) {});
      EXPECT_TRUE(row.whole);
    } catch (const ConnectionLost& failure) {
      EXPECT_FALSE(row.whole) << failure.what();
      EXPECT_EQ(std::string(failure.what())
                    .rfind("the download ended after " + std::to_string(row.body.size()) +
                               " bytes, which is not where its gzip data ends (",
                           0),
                0u)
          << failure.what();
    }
    // The bytes are in the file in the failing rows too: where the data ends is known only once
    // all of it has been written.
    EXPECT_EQ(file_content(dir.path() / "out.bin"), row.body);
  }
}

// The output is a directory, so the name comes from the server and the file already there wins.
// Had the user typed the path of the file, it would be replaced, as the DownloadReplacing tests
// show.
TEST(DownloadDestination, AnOfferedNameNeverReplacesWhatIsThere) {
  TempDir dir("download-test-");
  const std::filesystem::path notes = dir.path() / "notes.txt";
  std::ofstream(notes) << "mine";
  testing::OneShotServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n"
      "yours");
  try {
    download_archive(server.url(), 3, dir.path(), [](const std::string&, std::optional<double>) {});
    ADD_FAILURE() << "replaced";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "will not replace '" + notes.string() +
                  "' with the download: the server chose that name, and it is already taken");
  }
  EXPECT_EQ(file_content(notes), "mine");
}

// Follows the fallback through to the file itself: the hidden name is dropped, and the ID 3 gives
// 'archive-3.bin'.
TEST(DownloadDestination, AHiddenOfferedNameLandsUnderTheArchiveName) {
  TempDir dir("download-test-");
  testing::OneShotServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Disposition: attachment; filename=\".profile\"\r\n\r\n"
      "hello");
  download_archive(server.url(), 3, dir.path(), [](const std::string&, std::optional<double>) {});
  EXPECT_EQ(file_content(dir.path() / "archive-3.bin"), "hello");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".profile"));
}

TEST(DownloadResume, AStalledServerIsACutTakenUpAgain) {
  // This bound runs in real time, unlike the waits between attempts, which ResumeRun only records.
  const ScopedIdleBound bound(std::chrono::milliseconds(1000));
  struct Row {
    const char* name;
    std::vector<testing::Answer> responses;
  };
  const std::string head_only = whole(FIRST, RANGES_V1, 0);
  // In the second row two breaks add up: 120000 bytes, then 1000 of the resumed part, so the last
  // part must start at 121000. In the third, 103 is an interim answer and no final one follows it,
  // which counts as a cut even though a complete head has arrived.
  const Row rows[] = {
      {"silence inside the body",
       {testing::stalled_after(whole(FIRST, RANGES_V1, CUT)), testing::Answer(part(FIRST, CUT))}},
      {"silence inside the resumed part",
       {testing::Answer(whole(FIRST, RANGES_V1, CUT)), testing::stalled_after(part(FIRST, CUT, 1000)),
        testing::Answer(part(FIRST, CUT + 1000))}},
      {"an interim answer, then a close",
       {testing::Answer(whole(FIRST, RANGES_V1, CUT)), testing::Answer("HTTP/1.1 103 Early Hints\r\n\r\n"),
        testing::Answer(part(FIRST, CUT))}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResumeRun run(row.responses);
    run.download();
    EXPECT_EQ(run.written(), FIRST);
  }
}

// A body that keeps coming, but below the stall floor, is stalled: where
// the server offers ranges the download is taken up again as after a cut,
// else it ends saying so. The trickled rest is smaller than the floor, so
// no window can ever reach it, however the machine is loaded.
TEST(DownloadResume, ATrickleBelowTheFloorIsAStall) {
  const ScopedStallFloor floor(1024, std::chrono::milliseconds(250));
  // Of these 2000 bytes the first 1000 come at once with the head, and the other 1000 trickle.
  const std::string archive = version_bytes(2000, 1);
  struct Row {
    const char* name;
    std::string headers;
    const char* message;  // nothing: taken up again and finished
  };
  const Row rows[] = {
      {"taken up again where ranges are offered", RANGES_V1, nullptr},
      {"the end of the download without them", "",
       "the server all but stopped answering: fewer than 1024 bytes came or went in 250 milliseconds"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string first = whole(archive, row.headers, archive.size());
    // How many bytes have trickled in when the stall is noticed varies from run to run, so the
    // part is built from the offset that the request names. 'Range: bytes=' has 13 characters and
    // stoul stops at the dash: 'Range: bytes=1400-' gives 1400. An If-Range line holding a tag
    // does not match the search.
    const auto rest = [&](const std::string& head) {
      const std::size_t at = head.find("Range: bytes=");
      return at == std::string::npos ? std::string() : part(archive, std::stoul(head.substr(at + 13)));
    };
    ResumeRun run(std::vector<testing::Answer>{
        testing::trickled_from(first, first.size() - 1000, std::chrono::milliseconds(5)),
        testing::made_from_request(rest)});
    try {
      run.download();
      EXPECT_EQ(row.message, nullptr);
      EXPECT_EQ(run.written(), archive);
      ASSERT_EQ(run.server.requests().size(), 2u);
      EXPECT_NE(run.server.requests()[1].find("Range: bytes="), std::string::npos);
    } catch (const ConnectionError& failure) {
      ASSERT_NE(row.message, nullptr) << failure.what();
      EXPECT_STREQ(failure.what(), row.message);
    }
  }
}

TEST(DownloadResume, AServerSilentFromTheStartEndsTheDownload) {
  const ScopedIdleBound bound(std::chrono::milliseconds(300));
  // First a server that sends nothing at all, then one that sends a head without ranges and no
  // body. Neither gives the download anything to resume with, so the first stall ends it.
  for (const std::string& sent : {std::string(), whole(FIRST, "", 0)}) {
    ResumeRun run(std::vector<testing::Answer>{testing::stalled_after(sent)});
    try {
      run.download();
      ADD_FAILURE() << "accepted";
    } catch (const ConnectionError& failure) {
      EXPECT_STREQ(failure.what(), "the server stopped answering: nothing came or went for 300 milliseconds");
    }
  }
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // Hidden names are listed too, which the tests rely on to notice private files left behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // The iterator promises no order, and the tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// The mode a file created for writing gets here: 0666 less the umask.
mode_t created_mode() {
  // The umask can be read only by setting it, so the first call puts in 0 and the second restores
  // the old value. With a umask of 022 the result is 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

TEST(DownloadReplacing, NeverWritesIntoTheFileItReplaces) {
  // "archive-5.bin" has a second name, "keep.tgz"; a download that
  // replaces it, whole or broken off, leaves that name its bytes.
  struct Row {
    const char* name;
    bool typed;  // the user named the file itself, not its directory
    std::string response;
    bool fails;
    std::string after;  // what "archive-5.bin" holds afterwards
  };
  const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + FIRST.substr(0, CUT);
  const Row rows[] = {
      {"fallback name, whole", false, whole(FIRST, "", FIRST.size()), false, FIRST},
      {"fallback name, broken off", false, cut, true, FIRST.substr(0, CUT)},
      {"typed path, whole", true, whole(FIRST, "", FIRST.size()), false, FIRST},
      {"typed path, broken off", true, cut, true, FIRST.substr(0, CUT)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir("download-test-");
    const std::filesystem::path replaced = dir.path() / "archive-5.bin";
    std::ofstream(replaced, std::ios::binary) << "the earlier archive";
    // Under the common umask of 022 a new file would get 0644, so finding 0640 afterwards shows
    // that the mode was carried over from the old file.
    ASSERT_EQ(chmod(replaced.c_str(), 0640), 0);
    // A hard link is a second name for the same file. Bytes written into 'archive-5.bin' would
    // change 'keep.tgz' as well; a new file put under the first name leaves the second alone and
    // has a link count of 1.
    std::filesystem::create_hard_link(replaced, dir.path() / "keep.tgz");
    testing::OneShotServer server(row.response);
    try {
      download_archive(server.url(), 5, row.typed ? replaced : dir.path(),
                       [](const std::string&, std::optional<double>) {});
      EXPECT_FALSE(row.fails);
    } catch (const ConnectionLost& failure) {
      EXPECT_TRUE(row.fails) << failure.what();
    }
    EXPECT_EQ(file_content(dir.path() / "keep.tgz"), "the earlier archive");
    EXPECT_EQ(file_content(replaced), row.after);
    // No file under a private name is left behind, in the broken rows either.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"archive-5.bin", "keep.tgz"}));
    // A new file, with the permissions of the one it replaced.
    struct stat st {};
    ASSERT_EQ(stat(replaced.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

TEST(DownloadReplacing, AFileBehindATypedLinkKeepsItsOtherNames) {
  TempDir dir("download-test-");
  std::filesystem::create_directory(dir.path() / "store");
  const std::filesystem::path stored = dir.path() / "store" / "game.tgz";
  std::ofstream(stored, std::ios::binary) << "the earlier archive";
  std::filesystem::create_hard_link(stored, dir.path() / "store" / "keep.tgz");
  // The target is relative to the directory the link lies in. The new file has to take the place
  // of 'store/game.tgz': replacing the link itself would turn it into a regular file and leave the
  // stored archive as it was.
  std::filesystem::create_symlink("store/game.tgz", dir.path() / "link.tgz");
  testing::OneShotServer server(whole(FIRST, "", FIRST.size()));
  download_archive(server.url(), 5, dir.path() / "link.tgz",
                   [](const std::string&, std::optional<double>) {});
  // The link still leads to the file, which now holds the download.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "link.tgz"));
  EXPECT_EQ(file_content(dir.path() / "link.tgz"), FIRST);
  EXPECT_EQ(file_content(dir.path() / "store" / "keep.tgz"), "the earlier archive");
  EXPECT_EQ(names_in(dir.path() / "store"), (std::vector<std::string>{"game.tgz", "keep.tgz"}));
}

const std::string OFFERED = "Content-Disposition: attachment; filename=\"game.tgz\"\r\n";

// A broken download leaves nothing under an offered name, unlike under a typed or fallback one. A
// partial file would occupy 'game.tgz', and since an offered name never replaces a file, the next
// try would be refused because of it.
TEST(DownloadOffered, TakesTheNameOnlyWhenWholeSoThatARetryWorks) {
  TempDir dir("download-test-");
  const std::filesystem::path game = dir.path() / "game.tgz";
  {
    testing::OneShotServer server(
        "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n" + OFFERED + "\r\n" + FIRST.substr(0, CUT));
    EXPECT_THROW(download_archive(server.url(), 5, dir.path(),
                                  [](const std::string&, std::optional<double>) {}),
                 ConnectionLost);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
  // While the bytes arrive, the offered name stays free.
  std::vector<std::string> seen_while_writing;
  DownloadTap tap;
  tap.written = [&](std::span<const std::uint8_t> bytes) {
    // Looks once, at the first piece with data, when the directory should hold the private file
    // and nothing else.
    if (!bytes.empty() && seen_while_writing.empty()) seen_while_writing = names_in(dir.path());
  };
  {
    testing::OneShotServer server(whole(FIRST, OFFERED, FIRST.size()));
    download_archive(server.url(), 5, dir.path(), [](const std::string&, std::optional<double>) {},
                     &tap);
  }
  EXPECT_EQ(file_content(game), FIRST);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"game.tgz"});
  ASSERT_EQ(seen_while_writing.size(), 1u);
  EXPECT_EQ(seen_while_writing[0].rfind(".vorlen-download-game.tgz.", 0), 0u) << seen_while_writing[0];
  struct stat st {};
  ASSERT_EQ(stat(game.c_str(), &st), 0);
  // The finished file has the mode that any new file would get, whatever mode it had under its
  // private name.
  EXPECT_EQ(st.st_mode & 07777, created_mode());
}

TEST(DownloadOffered, ANameTakenDuringTheDownloadIsNotReplaced) {
  // With renameat2's flag, and without it as a refusing system answers.
  std::vector<int> refusals = {0};
  for (int refusal : testing::REFUSALS) refusals.push_back(refusal);
  for (int refusal : refusals) {
    SCOPED_TRACE(refusal);
    // Optional so that the round with 0 refuses nothing; otherwise the refusal is set up before
    // the download begins and stays to the end of the round.
    std::optional<testing::RefusedCall> refused;
    if (refusal != 0) refused.emplace(NewerCall::renameat2, refusal);
    TempDir dir("download-test-");
    const std::filesystem::path game = dir.path() / "game.tgz";
    DownloadTap tap;
    tap.written = [&](std::span<const std::uint8_t> bytes) {
      // Takes the name after the download has started, when a look at the directory beforehand
      // would have found it free. The step that gives the file its final name must therefore
      // notice the clash itself.
      if (!bytes.empty() && !std::filesystem::exists(game)) std::ofstream(game) << "mine";
    };
    testing::OneShotServer server(whole(FIRST, OFFERED, FIRST.size()));
    try {
      download_archive(server.url(), 5, dir.path(), [](const std::string&, std::optional<double>) {},
                       &tap);
      ADD_FAILURE() << "replaced";
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()),
                "will not replace '" + game.string() +
                    "' with the download: the server chose that name, and it is already taken");
    }
    EXPECT_EQ(file_content(game), "mine");
    // The private file is gone as well, although all its bytes had arrived.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"game.tgz"});
  }
}

TEST(DownloadOffered, RemovesWhatKilledDownloadsLeftButNotWhatIsInUse) {
  TempDir dir("download-test-");
  // No lock is held on this file, which is what marks it as left over; a lock protects the other
  // one.
  const std::filesystem::path abandoned = dir.path() / ".vorlen-download-game.tgz.Ab3dE9";
  const std::filesystem::path running = dir.path() / ".vorlen-download-other.tgz.Zz9yX1";
  std::ofstream(abandoned) << "left by a killed run";
  std::ofstream(running) << "still being written";
  FileHandle held(open(running.c_str(), O_RDONLY | O_CLOEXEC));
  // An flock lock belongs to the open file and not to the process, so it holds against the
  // download although both run in the same process. `held` keeps it until the test ends.
  ASSERT_EQ(flock(held.get(), LOCK_EX | LOCK_NB), 0);
  testing::OneShotServer server(whole(FIRST, OFFERED, FIRST.size()));
  download_archive(server.url(), 5, dir.path(), [](const std::string&, std::optional<double>) {});
  EXPECT_EQ(file_content(dir.path() / "game.tgz"), FIRST);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{".vorlen-download-other.tgz.Zz9yX1", "game.tgz"}));
}

TEST(DownloadResume, ANewShorterVersionCountsItsOwnProgress) {
  // The first version broke off far past where the second one ends; each
  // attempt at the second brings enough of it, and it arrives whole.
  const std::string shorter = version_bytes(600000, 4);
  const std::string tagged = "Accept-Ranges: bytes\r\nETag: \"v2\"\r\n";
  const std::size_t step = 100000;
  std::vector<std::string> responses = {whole(LARGE, RANGES_V1, 1000000), whole(shorter, tagged, step)};
  // `from` runs from 100000 to 500000, which makes five parts, the last one sent to its end. With
  // the two whole answers that is 7 requests and 6 waits. If the 1000000 bytes reached in the old
  // version still counted as the furthest point, nothing in the 600000 bytes of the new one would
  // be progress and the waits would grow.
  for (std::size_t from = step; from < shorter.size(); from += step)
    responses.push_back(part(shorter, from, from + step < shorter.size() ? step : std::string::npos,
                             tagged));
  ResumeRun run(responses);
  run.download();
  EXPECT_EQ(run.written(), shorter);
  EXPECT_EQ(run.tapped, shorter);
  EXPECT_EQ(run.server.requests().size(), responses.size());
  EXPECT_EQ(run.waits, std::vector<long>(responses.size() - 1, 1));
}

}  // namespace
}  // namespace vorlen
