#include "core/file_tree.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "core/scoped_temp.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;

class FileTree : public ::testing::Test {
 protected:
  TempDir dir{"file-tree-test-"};
  fs::path outside = dir.path() / "outside";

  // A tree with a read-only directory, a link to "/" and a link to a
  // directory outside the tree that must survive removal.
  fs::path make_tree() {
    fs::create_directories(outside);
    std::ofstream(outside / "keep") << "keep";
    fs::path root = dir.path() / "tree";
    fs::create_directories(root / "sub/locked");
    std::ofstream(root / "sub/locked/file") << "data";
    chmod((root / "sub/locked").c_str(), 0500);
    fs::create_directory_symlink("/", root / "z:");
    fs::create_directory_symlink(outside, root / "out");
    return root;
  }
};

TEST_F(FileTree, RemoveNeverFollowsLinksAndTakesReadOnlyDirectories) {
  fs::path root = make_tree();
  remove_tree(root);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_NO_THROW(remove_tree(root));  // already gone
}

TEST_F(FileTree, MoveKeepsLinksAndModes) {
  fs::path root = make_tree();
  fs::path moved = dir.path() / "moved";
  move_tree(root, moved);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_EQ(fs::read_symlink(moved / "z:"), "/");
  struct stat st {};
  ASSERT_EQ(stat((moved / "sub/locked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0500u);
  chmod((moved / "sub/locked").c_str(), 0700);
}

// /dev/shm is a separate file system on most Linux machines, so a move from
// there exercises the copy that replaces a rename across file systems.
TEST_F(FileTree, MoveAcrossFileSystemsCopiesLinksModesAndTimes) {
  struct stat shm {}, here {};
  if (stat("/dev/shm", &shm) != 0 || stat(dir.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev ||
      access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable file system";
  char pattern[] = "/dev/shm/file-tree-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  fs::path source = fs::path(pattern) / "bottle";
  fs::create_directories(source / "drive_c");
  std::ofstream(source / "drive_c/game.exe") << "binary";
  chmod((source / "drive_c/game.exe").c_str(), 0751);
  fs::create_directory_symlink("/", source / "z:");
  fs::create_directory_symlink("../drive_c", source / "c:");
  const timespec old_time[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, (source / "drive_c").c_str(), old_time, 0);

  fs::path moved = dir.path() / "bottle";
  move_tree(source, moved);
  remove_tree(pattern);

  EXPECT_EQ(fs::read_symlink(moved / "z:"), "/");
  EXPECT_EQ(fs::read_symlink(moved / "c:"), "../drive_c");
  struct stat st {};
  ASSERT_EQ(stat((moved / "drive_c/game.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  ASSERT_EQ(stat((moved / "drive_c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

}  // namespace
}  // namespace vorlen
