#include "install/archive_check.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/file_handle.h"
#include "core/file_tree_testing.h"
#include "core/scoped_temp.h"
#include "core/thread_limit_testing.h"
#include "core/worker.h"
#include "install/safe_extract_testing.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;

constexpr std::size_t PIECE = 4096;

// Two sound archives of one bottle each and one whose first member has an
// absolute name, each followed by 2 MiB that do not compress.
class CheckWhileDownloadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = work.path().string();
    const std::string script =
        "cd '" + dir + "' && mkdir -p a b extract && echo one > a/bottle.yml && "
        "echo two > b/bottle.yml && head -c 2M /dev/urandom > a/bulk && cp a/bulk b/bulk && "
        "echo x > escaped && tar -czf a.tgz a && tar -czf b.tgz b && "
        "tar -czPf unsafe.tgz '" + dir + "/escaped' a 2>/dev/null";
    ASSERT_EQ(std::system(script.c_str()), 0);
    sound_a = read_bytes(work.path() / "a.tgz");
    sound_b = read_bytes(work.path() / "b.tgz");
    unsafe = read_bytes(work.path() / "unsafe.tgz");
  }

  // The check of `name` read whole from its file, for comparison.
  CheckedMembers checked_alone(const std::string& name) {
    const fs::path path = work.path() / name;
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return check_archive_members(read_compressed_file(file.get(), path.string()), path.string(),
                                 extract());
  }

  fs::path extract() const { return work.path() / "extract"; }

  // Feeds `bytes` in pieces, from `start` up to `limit`; returns where
  // feed() raised (what it raised in `failure`), or where it stopped.
  static std::size_t feed(CheckWhileDownloading& check, const std::string& bytes,
                          std::exception_ptr& failure, std::size_t limit = std::string::npos,
                          std::size_t start = 0) {
    const std::size_t end = std::min(limit, bytes.size());
    std::size_t fed = start;
    try {
      while (fed < end) {
        const std::size_t n = std::min(PIECE, end - fed);
        check.feed({reinterpret_cast<const std::uint8_t*>(bytes.data()) + fed, n});
        fed += n;
      }
    } catch (const Failure&) {
      failure = std::current_exception();
    }
    return fed;
  }

  TempDir work{"archive-check-test-"};
  std::string sound_a, sound_b, unsafe;
};

std::string message_of(std::exception_ptr failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const Failure& raised) {
    return raised.what();
  }
}

using Verdict = CheckedDownload::Verdict;

TEST_F(CheckWhileDownloadingTest, ARefusalStopsTheFeedLongBeforeTheEnd) {
  CheckWhileDownloading check(work.path() / "unsafe.tgz", extract());
  std::exception_ptr failure;
  const std::size_t fed = feed(check, unsafe, failure);
  EXPECT_EQ(message_of(failure), "Unsafe archive path detected.");
  // The refused member is in the first pieces; the feed is held back at a
  // few queued pieces, so it never gets near the end.
  EXPECT_LT(fed, unsafe.size() / 4);
  // The download fails with the refusal feed() raised: still a refusal.
  const CheckedDownload outcome = check.finish(failure);
  EXPECT_EQ(outcome.verdict, Verdict::refused);
  EXPECT_FALSE(outcome.download_whole);
  EXPECT_EQ(message_of(outcome.failure), "Unsafe archive path detected.");
}

TEST_F(CheckWhileDownloadingTest, SeesWhatTheWholeFileHolds) {
  CheckWhileDownloading check(work.path() / "a.tgz", extract());
  std::exception_ptr failure;
  EXPECT_EQ(feed(check, sound_a, failure), sound_a.size()) << message_of(failure);
  const CheckedDownload outcome = check.finish(nullptr);
  EXPECT_EQ(outcome.verdict, Verdict::passed);
  EXPECT_TRUE(outcome.download_whole);
  EXPECT_EQ(outcome.members, checked_alone("a.tgz"));
}

TEST_F(CheckWhileDownloadingTest, ARestartForgetsTheBytesAndTheFailureBeforeIt) {
  struct Row {
    const char* name;
    const std::string* before;
  };
  for (const Row& row : {Row{"half a sound archive", &sound_a}, Row{"a refused archive", &unsafe}}) {
    SCOPED_TRACE(row.name);
    CheckWhileDownloading check(work.path() / "b.tgz", extract());
    std::exception_ptr failure;
    feed(check, *row.before, failure, row.before->size() / 2);
    check.restart();
    failure = nullptr;
    EXPECT_EQ(feed(check, sound_b, failure), sound_b.size()) << message_of(failure);
    const CheckedDownload outcome = check.finish(nullptr);
    EXPECT_EQ(outcome.verdict, Verdict::passed);
    EXPECT_EQ(outcome.members, checked_alone("b.tgz"));
  }
}

// A download that breaks off: the check's view of the cut stream never
// counts, only a refusal of the bytes that did arrive.
TEST_F(CheckWhileDownloadingTest, ACutDownloadIsARefusalOnlyWhenWhatArrivedWasRefused) {
  struct Row {
    const char* name;
    const std::string* bytes;
    std::size_t arrived;
    bool refused;
  };
  const Row rows[] = {
      {"sound, cut halfway", &sound_a, sound_a.size() / 2, false},
      {"sound, cut in the header", &sound_a, 5, false},
      {"nothing arrived", &sound_a, 0, false},
      {"sound, every byte arrived", &sound_a, sound_a.size(), false},
      {"unsafe member arrived", &unsafe, 2 * PIECE, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CheckWhileDownloading check(work.path() / "x.tgz", extract());
    std::exception_ptr fed_failure;
    feed(check, *row.bytes, fed_failure, row.arrived);
    const std::exception_ptr cut = std::make_exception_ptr(ConnectionLost("connection lost"));
    const CheckedDownload outcome = check.finish(fed_failure ? fed_failure : cut);
    EXPECT_FALSE(outcome.download_whole);
    if (row.refused) {
      EXPECT_EQ(outcome.verdict, Verdict::refused);
      EXPECT_EQ(message_of(outcome.failure), "Unsafe archive path detected.");
    } else {
      EXPECT_EQ(outcome.verdict, Verdict::download_failed);
      EXPECT_EQ(outcome.failure, cut) << message_of(outcome.failure);
    }
  }
}

// Before a broken download is taken up again: the check has taken in every
// byte fed, so a refusal among them is raised every time, not only when the
// check happened to be quick enough.
TEST_F(CheckWhileDownloadingTest, CatchingUpRaisesARefusalOfEveryByteFed) {
  struct Row {
    const char* name;
    const std::string* bytes;
    std::size_t fed;
    bool refused;
  };
  const Row rows[] = {
      {"unsafe member fed", &unsafe, 2 * PIECE, true},
      {"sound, half fed", &sound_a, sound_a.size() / 2, false},
      {"nothing fed", &sound_a, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CheckWhileDownloading check(work.path() / "x.tgz", extract());
    std::exception_ptr failure;
    feed(check, *row.bytes, failure, row.fed);
    if (!failure) {
      try {
        check.catch_up();
      } catch (const Failure&) {
        failure = std::current_exception();
      }
    }
    EXPECT_EQ(message_of(failure), row.refused ? "Unsafe archive path detected." : "");
    // Catching up takes nothing away: with the rest, the archive passes.
    if (!row.refused) {
      feed(check, *row.bytes, failure, std::string::npos, row.fed);
      const CheckedDownload outcome = check.finish(nullptr);
      EXPECT_EQ(outcome.verdict, Verdict::passed) << message_of(outcome.failure);
      EXPECT_EQ(outcome.members, checked_alone("a.tgz"));
    }
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(CheckWhileDownloadingTest, WithoutAThreadChecksTheFinishedFile) {
  const CheckedMembers expected = checked_alone("a.tgz");
  // Address space for the check, none for one more thread: the threads
  // started here hold every stack kept from ended ones until the system
  // refuses one.
  EXPECT_TRUE(testing::holds_with_little_room(16 * 1048576, [&] {
    Crew crew;
    Channel<int> never(crew, 1);
    Workers holders(crew);
    for (int i = 0; i < 10000 && holders.start([&] { never.receive(); }); ++i) {
    }
    // Nothing is fed: only a check that reads the file sees the members.
    CheckWhileDownloading check(work.path() / "a.tgz", extract());
    const CheckedDownload outcome = check.finish(nullptr);
    return outcome.verdict == Verdict::passed && outcome.members == expected;
  }));
}
#endif

}  // namespace
}  // namespace vorlen
