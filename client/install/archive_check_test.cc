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

  // Feeds `bytes` from `start` in pieces; returns how many were fed before
  // feed() raised (the failure's text in `message`), or all of them.
  static std::size_t feed(CheckWhileDownloading& check, const std::string& bytes,
                          std::string& message, std::size_t limit = std::string::npos) {
    const std::size_t end = std::min(limit, bytes.size());
    std::size_t fed = 0;
    try {
      while (fed < end) {
        const std::size_t n = std::min(PIECE, end - fed);
        check.feed({reinterpret_cast<const std::uint8_t*>(bytes.data()) + fed, n});
        fed += n;
      }
    } catch (const Failure& failure) {
      message = failure.what();
    }
    return fed;
  }

  TempDir work{"archive-check-test-"};
  std::string sound_a, sound_b, unsafe;
};

TEST_F(CheckWhileDownloadingTest, ARefusalStopsTheFeedLongBeforeTheEnd) {
  CheckWhileDownloading check(work.path() / "unsafe.tgz", extract());
  std::string message;
  const std::size_t fed = feed(check, unsafe, message);
  EXPECT_EQ(message, "Unsafe archive path detected.");
  // The refused member is in the first pieces; the feed is held back at a
  // few queued pieces, so it never gets near the end.
  EXPECT_LT(fed, unsafe.size() / 4);
  EXPECT_TRUE(check.refused_what_arrived());
  try {
    check.finish();
    ADD_FAILURE() << "finish() returned";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "Unsafe archive path detected.");
  }
}

TEST_F(CheckWhileDownloadingTest, SeesWhatTheWholeFileHolds) {
  CheckWhileDownloading check(work.path() / "a.tgz", extract());
  std::string message;
  EXPECT_EQ(feed(check, sound_a, message), sound_a.size()) << message;
  EXPECT_EQ(check.finish(), checked_alone("a.tgz"));
}

TEST_F(CheckWhileDownloadingTest, ARestartForgetsTheBytesAndTheFailureBeforeIt) {
  struct Row {
    const char* name;
    const std::string* before;
  };
  for (const Row& row : {Row{"half a sound archive", &sound_a}, Row{"a refused archive", &unsafe}}) {
    SCOPED_TRACE(row.name);
    CheckWhileDownloading check(work.path() / "b.tgz", extract());
    std::string message;
    feed(check, *row.before, message, row.before->size() / 2);
    check.restart();
    message.clear();
    EXPECT_EQ(feed(check, sound_b, message), sound_b.size()) << message;
    EXPECT_EQ(check.finish(), checked_alone("b.tgz"));
  }
}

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
      {"unsafe member arrived", &unsafe, 2 * PIECE, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CheckWhileDownloading check(work.path() / "x.tgz", extract());
    std::string message;
    feed(check, *row.bytes, message, row.arrived);
    EXPECT_EQ(check.refused_what_arrived(), row.refused);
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
    return check.finish() == expected;
  }));
}
#endif

}  // namespace
}  // namespace vorlen
