/*
 * Runs small command bodies through run_guarded inside the test process and compares the returned
 * status and the exact text on standard error. The bodies throw, return a status or write to
 * standard output, which a fixture can point at a device that is always full. These tests change
 * state the whole process shares, namely descriptors 1 and 2 and the std::cerr stream, so each
 * change is undone before the next test. The last test covers the splitting of argv.
 */
#include "frontend/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <new>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.h"

namespace vorlen {
namespace {

// Runs `body` under run_guarded; returns its status and what reached
// standard error.
std::pair<int, std::string> run_capturing_errors(const std::function<int()>& body) {
  ::testing::internal::CaptureStderr();
  // The capture spans the whole run, so it also holds the report of a failed final flush. It sends
  // standard error to a file, so install_progress_line finds no terminal and adds no redraw codes.
  int status = run_guarded(body);
  return {status, ::testing::internal::GetCapturedStderr()};
}

TEST(RunGuarded, TurnsEachFailureIntoOneLineAndStatusOne) {
  struct Row {
    const char* name;
    std::function<int()> body;
    std::string line;
  };
  // The lambdas that only throw need the explicit int result: deduced as void, they would not fit
  // std::function<int()>. The int thrown in the last row is no std::exception, so only a catch-all
  // handler can stop it.
  const Row rows[] = {
      {"HTTP status with body",
       [] () -> int { throw HttpStatusError(404, "Not Found", "no such\r\narchive \xFF"); },
       "HTTP 404: no such archive"},
      {"HTTP status without body",
       [] () -> int { throw HttpStatusError(503, "Service Unavailable", ""); },
       "HTTP 503: Service Unavailable"},
      {"connection", [] () -> int { throw ConnectionError("[Errno 111] Connection refused"); },
       "Connection error: [Errno 111] Connection refused"},
      {"not found", [] () -> int { throw NotFoundError("Archive not found: 7"); },
       "File error: Archive not found: 7"},
      {"other failure", [] () -> int { throw Failure("Unsafe archive path detected."); },
       "Error: Unsafe archive path detected."},
      {"out of memory", [] () -> int { throw std::bad_alloc(); }, "Error: out of memory"},
      {"not an exception type", [] () -> int { throw 42; }, "Error: unexpected failure"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [status, err] = run_capturing_errors(row.body);
    EXPECT_EQ(status, 1);
    // Comparing the whole text also shows that nothing is written before or after the one line.
    EXPECT_EQ(err, row.line + "\n");
  }
}

TEST(RunGuarded, PassesTheStatusOfTheBody) {
  // Status 2 shows that the value itself is passed on, not just success or failure.
  for (int wanted : {0, 1, 2}) {
    auto [status, err] = run_capturing_errors([&] { return wanted; });
    EXPECT_EQ(status, wanted);
    EXPECT_EQ(err, "");
  }
}

TEST(RunGuarded, FailureWhileReportingStillEndsWithStatusOne) {
  // Standard error that throws on every write: the report itself fails,
  // and the process must still end normally with status 1.
  std::stringbuf read_only(std::ios::in);
  // A string buffer opened only for input refuses every write, which sets badbit, and the mask set
  // next turns that into an exception. The capture works on the descriptor, so it still sees text
  // that does not go through std::cerr.
  std::streambuf* saved = std::cerr.rdbuf(&read_only);
  std::cerr.exceptions(std::ios::badbit);
  auto [status, err] = run_capturing_errors([] () -> int { throw Failure("first"); });
  // The mask goes first, so that no leftover error bit can throw during the repair. The buffer is
  // a local object and must be detached before the test returns.
  std::cerr.exceptions(std::ios::goodbit);
  std::cerr.rdbuf(saved);
  std::cerr.clear();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: cannot report the failure\n");
}

// Standard output sent to /dev/full for the fixture's lifetime.
class FullStandardOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // Text still buffered from earlier would otherwise be written to the full device and lost.
    std::cout.flush();
    saved_ = dup(STDOUT_FILENO);
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    // A skip leaves SetUp here, but TearDown still runs; saved_ is already set by then, so
    // restoring it is harmless.
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    dup2(full, STDOUT_FILENO);
    close(full);
  }
  void TearDown() override {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  int saved_ = -1;
};

TEST_F(FullStandardOutput, FailedWriteIsStatusOneWithItsReason) {
  struct Row {
    const char* name;
    std::size_t bytes;
  };
  // Short output fails at the final flush; long output fails midway, and
  // the reason must survive until the end all the same.
  const Row rows[] = {{"short", 10}, {"longer than any buffer", 1 << 20}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [status, err] = run_capturing_errors([&] {
      std::cout << std::string(row.bytes, 'x') << '\n';
      return 0;
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "Error: cannot write to standard output: [Errno 28] No space left on device\n");
  }
}

TEST_F(FullStandardOutput, FailureOfTheCommandComesFirst) {
  auto [status, err] = run_capturing_errors([] () -> int {
    // This text has to reach the full device for the second error line to appear. The body's
    // failure is reported before the output is finished, which fixes the order of the two lines.
    std::cout << "partial table\n";
    throw ConnectionError("[Errno 111] Connection refused");
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err,
            "Connection error: [Errno 111] Connection refused\n"
            "Error: cannot write to standard output: [Errno 28] No space left on device\n");
}

TEST(CommandArguments, SkipsTheProgramNameWhenThereIsOne) {
  char program[] = "vorlen-cli";
  char list[] = "list";
  char json[] = "--json";
  // With argc 0, argv + 1 would lie past argv + argc, so command_arguments must return before it
  // forms that range.
  char* none[] = {nullptr};
  char* only_program[] = {program, nullptr};
  char* three[] = {program, list, json, nullptr};
  EXPECT_TRUE(command_arguments(0, none).empty());
  EXPECT_TRUE(command_arguments(1, only_program).empty());
  EXPECT_EQ(command_arguments(3, three), (std::vector<std::string>{"list", "--json"}));
}

}  // namespace
}  // namespace vorlen
