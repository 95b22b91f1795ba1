#include "core/leftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/file_handle.h"
#include "core/file_tree_testing.h"
#include "core/scoped_temp.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using testing::names_in;

// A lock taken as a running process holds its own; flock locks of two
// opens conflict even within one process.
int hold(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << path;
  return fd;
}

TEST(MarkInUse, TakesOnlyWhatStillStandsAndNoOneHolds) {
  TempDir dir("leftovers-test-");
  const fs::path fresh = dir.path() / "fresh";
  fs::create_directory(fresh);
  FileHandle fd(open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(mark_in_use(fd.get(), fresh));

  // A cleanup holds it: it is about to go.
  const fs::path taken = dir.path() / "taken";
  fs::create_directory(taken);
  FileHandle cleanup(hold(taken));
  FileHandle mine(open(taken.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(mark_in_use(mine.get(), taken));

  // A cleanup came and went before the mark.
  const fs::path gone = dir.path() / "gone";
  fs::create_directory(gone);
  FileHandle late(open(gone.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fs::remove(gone);
  EXPECT_FALSE(mark_in_use(late.get(), gone));
}

TEST(RemoveUnused, RemovesOnlyUnheldEntriesOfThisUserWithThePrefix) {
  TempDir dir("leftovers-test-");
  const fs::path shared = dir.path() / "tmp";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(shared / "work-free" / "extract" / "deep");
  std::ofstream(shared / "work-free" / "extract" / "deep" / "file") << "x";
  chmod((shared / "work-free" / "extract").c_str(), 0500);  // read-only trees go too
  fs::create_directory(shared / "work-held");
  fs::create_directory(shared / "other-free");
  std::ofstream(shared / "work-file") << "not a directory";
  fs::create_directory(outside);
  std::ofstream(outside / "precious") << "keep";
  fs::create_directory_symlink(outside, shared / "work-link");
  std::set<std::string> kept = {"work-held", "other-free", "work-file", "work-link"};
  if (geteuid() == 0) {
    fs::create_directory(shared / "work-someone-else");
    ASSERT_EQ(chown((shared / "work-someone-else").c_str(), 54321, 54321), 0);
    kept.insert("work-someone-else");
  }

  FileHandle held(hold(shared / "work-held"));
  remove_unused(shared, "work-", S_IFDIR);
  EXPECT_EQ(names_in(shared), kept);
  EXPECT_EQ(names_in(outside), std::set<std::string>{"precious"});

  // Files: the same rules with the other kind.
  std::ofstream(shared / "work-packing") << "abandoned";
  remove_unused(shared, "work-", S_IFREG);
  kept.erase("work-file");
  EXPECT_EQ(names_in(shared), kept);

  held.reset(-1);  // its process ended
  remove_unused(shared, "work-", S_IFDIR);
  kept.erase("work-held");
  EXPECT_EQ(names_in(shared), kept);
}

TEST(RemoveUnused, NeverTakesAWorkingDirectoryInUse) {
  TempDir live("leftovers-test-live-");
  std::ofstream(live.path() / "archive-1.tar.gz") << "downloading";
  remove_unused(live.path().parent_path(), "leftovers-test-live-", S_IFDIR);
  EXPECT_EQ(names_in(live.path()), std::set<std::string>{"archive-1.tar.gz"});
}

}  // namespace
}  // namespace vorlen
