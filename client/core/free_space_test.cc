/*
 * Checks the space rules against a posed amount of room, so the outcomes do not hang on the disk
 * of the machine. The fixture installs posed_probe, which answers from two globals because a plain
 * function pointer can capture nothing. Tests set those globals, run a check through refusal and
 * compare the message, where empty text means the check passed. The last test goes without the
 * fixture and asks the real file system.
 */
#include "core/free_space.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/free_space_testing.h"
#include "core/scoped_temp.h"

namespace vorlen {
namespace {

constexpr std::uint64_t MB = 1048576;

// The free space every probe reports while a test runs, on a file system
// of `posed_size` bytes (1 GiB unless a test says otherwise: a reserve of
// 32 MiB).
std::optional<std::uint64_t> posed_space;
std::uint64_t posed_size = 1024 * MB;

// Ignores the path, so the places named in the tests need not exist.
std::optional<Room> posed_probe(const std::filesystem::path&) {
  if (!posed_space) return std::nullopt;
  return Room{*posed_space, posed_size};
}

class FreeSpace : public ::testing::Test {
 protected:
  // Undoes a size left by an earlier test; posed_space is not reset, so each test that runs a
  // check sets it first.
  void SetUp() override { posed_size = 1024 * MB; }
  testing::PosedFreeSpace posed{posed_probe};
  TempDir dir{"free-space-test-"};
};

// The failure's message, or empty text when the check passed.
template <typename Check>
std::string refusal(Check check) {
  // Only Failure is turned into text; another exception type escapes and fails the test.
  try {
    check();
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "";
}

TEST_F(FreeSpace, RefusesOnlyWhatClearlyDoesNotFit) {
  struct Row {
    const char* name;
    std::optional<std::uint64_t> free;
    std::uint64_t needed;
    std::uint64_t reclaimed;
    SpaceRemedy remedy;
    std::string message;
  };
  constexpr SpaceRemedy none = SpaceRemedy::none;
  constexpr SpaceRemedy set_tmpdir = SpaceRemedy::set_tmpdir;
  // The posed size gives a 32 MiB reserve, so 36 MiB free leaves exactly the 4 MiB needed, and one
  // byte less is refused though it still prints as 36.0. In the replaced-file row, 33 + 2 - 32
  // leaves exactly 3 MiB.
  const Row rows[] = {
      {"fits", 40 * MB, 4 * MB, 0, none, ""},
      {"fits exactly beside the reserve", 36 * MB, 4 * MB, 0, none, ""},
      {"one byte short of the reserve", 36 * MB - 1, 4 * MB, 0, none,
       "not enough space in /data for the download: 4.0 MB needed, 36.0 MB free, "
       "of which 32.0 MB stays free for other programs"},
      {"one byte short", 4 * MB - 1, 4 * MB, 0, none,
       "not enough space in /data for the download: 4.0 MB needed, 4.0 MB free"},
      {"clearly short", 222712218, 1536 * MB, 0, none,
       "not enough space in /data for the download: 1536.0 MB needed, 212.4 MB free"},
      {"short in the working area: the remedy follows the figures", 100 * MB, 472265523, 0,
       set_tmpdir,
       "not enough space in /data for the download: 450.4 MB needed, 100.0 MB free; "
       "set TMPDIR to a directory with more room"},
      {"a remedy is not offered when the space suffices", 40 * MB, 4 * MB, 0, set_tmpdir, ""},
      {"space a replaced file frees counts", 33 * MB, 3 * MB, 2 * MB, none, ""},
      {"unknown free space passes", std::nullopt, 1536 * MB, 0, set_tmpdir, ""},
      {"nothing needed on a disk down to its reserve", 32 * MB, 0, 0, none, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    posed_space = row.free;
    EXPECT_EQ(refusal([&] {
                // The place has a trailing slash here, while the expected messages show it without
                // one.
                require_space("/data/", row.needed, "the download", row.remedy, row.reclaimed);
              }),
              row.message);
  }
}

TEST_F(FreeSpace, CountsTheFileADownloadOverwrites) {
  const std::filesystem::path existing = dir.path() / "old.bin";
  {
    // The content is really written because the check reads the file's allocated blocks through
    // stat, which the posed probe does not replace.
    const std::string content(256 * 1024, 'x');
    int fd = open(existing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  posed_size = 0;  // no reserve: the figures are the file's
  posed_space = 64 * 1024;
  // 64 KiB free plus about 256 KiB reclaimed covers 300 KiB; the new file below has only the 64
  // KiB and is refused.
  EXPECT_EQ(refusal([&] { require_space_for_file(existing, 300 * 1024, "the download"); }), "");
  const std::string refused =
      refusal([&] { require_space_for_file(dir.path() / "new.bin", 300 * 1024, "the download"); });
  EXPECT_EQ(refused, "not enough space in " + dir.path().string() +
                         " for the download: 0.3 MB needed, 0.1 MB free");
  EXPECT_EQ(refusal([&] {
              require_space_for_file(dir.path() / "new.bin", 300 * 1024, "the download",
                                     SpaceRemedy::set_tmpdir);
            }),
            "not enough space in " + dir.path().string() +
                " for the download: 0.3 MB needed, 0.1 MB free; "
                "set TMPDIR to a directory with more room");
}

// Covers zero, the plain fraction (4 MiB / 32 = 128 KiB), the size where fraction and cap meet,
// and one far beyond it.
TEST(SpaceReserve, IsAThirtySecondUpTo256MiB) {
  EXPECT_EQ(space_reserve(0), 0u);
  EXPECT_EQ(space_reserve(4 * MB), 128u * 1024);
  EXPECT_EQ(space_reserve(8192 * MB), 256 * MB);
  EXPECT_EQ(space_reserve(std::uint64_t{1} << 50), 256 * MB);
}

TEST_F(FreeSpace, LeavesDevicesAndMissingDirectoriesToTheOpen) {
  // With nothing free, a check that got as far as comparing figures would refuse, so empty text
  // shows that both paths return earlier.
  posed_space = 0;
  EXPECT_EQ(refusal([] { require_space_for_file("/dev/null", MB, "the download"); }), "");
  EXPECT_EQ(refusal([&] {
              require_space_for_file(dir.path() / "missing" / "file", MB, "the download");
            }),
            "");
}

TEST(FreeSpaceProbe, ReadsTheFileSystem) {
  EXPECT_TRUE(free_space("/").has_value());
  EXPECT_FALSE(free_space("/no/such/directory/here").has_value());
}

}  // namespace
}  // namespace vorlen
