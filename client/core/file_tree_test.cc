#include "core/file_tree.h"

#include <gtest/gtest.h>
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

}  // namespace
}  // namespace vorlen
