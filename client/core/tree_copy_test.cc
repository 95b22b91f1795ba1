#include "core/tree_copy.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/data_copy_testing.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "core/file_tree_testing.h"
#include "core/free_space_testing.h"
#include "core/scoped_temp.h"
#include "core/tmpfs_testing.h"
#include "core/tree_copy_testing.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

constexpr off_t BLOCK = 4096;

// `size` bytes that differ from block to block and from file to file, so
// a piece written at the wrong offset or taken from another file shows.
std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Writes `data` blocks at the given block numbers of a new file of `size`
// bytes; the rest is holes.
void write_sparse(const fs::path& path, std::initializer_list<off_t> blocks, off_t size) {
  FileHandle file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
  ASSERT_GE(file.get(), 0) << path;
  for (off_t block : blocks) {
    const std::string data = pattern_bytes(BLOCK, static_cast<std::uint32_t>(block));
    ASSERT_EQ(pwrite(file.get(), data.data(), data.size(), block * BLOCK), BLOCK);
  }
  ASSERT_EQ(ftruncate(file.get(), size), 0);
}

// Sets the times of `path` itself (never of what a link points to) to a
// moment long past, with nanoseconds.
void age(const fs::path& path, long seconds) {
  const timespec times[2] = {{seconds, 111}, {seconds, 222222}};
  EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The data regions of a regular file as SEEK_DATA and SEEK_HOLE tell them.
std::string data_regions(const fs::path& path) {
  FileHandle file(open(path.c_str(), O_RDONLY));
  if (file.get() < 0) return "unreadable";
  std::string regions;
  const off_t end = lseek(file.get(), 0, SEEK_END);
  for (off_t offset = 0; offset < end;) {
    const off_t data = lseek(file.get(), offset, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = lseek(file.get(), data, SEEK_HOLE);
    regions += std::to_string(data) + "-" + std::to_string(hole) + " ";
    offset = hole;
  }
  return regions;
}

// Everything a rename keeps of a tree, by path relative to `root` ("" for
// the root): type, permission bits, owner and group, modification time,
// and for a file its size, data regions and content, for a link its
// target, and for each further name of a file the first name it shares.
Tree kept_by_rename(const fs::path& root) {
  std::vector<fs::path> paths{root};
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
    paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  Tree tree;
  std::map<ino_t, std::string> first_names;
  for (const fs::path& path : paths) {
    const std::string name = path.lexically_relative(root).string();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      tree[name] = "gone";
      continue;
    }
    char head[128];
    std::snprintf(head, sizeof head, "%o %u:%u %lld.%09ld", static_cast<unsigned>(st.st_mode),
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                  static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    std::string text = head;
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
      const auto [first, is_new] = first_names.try_emplace(st.st_ino, name);
      text += " links:" + std::to_string(st.st_nlink);
      if (!is_new) text += " same file as " + first->second;
    }
    if (S_ISLNK(st.st_mode)) {
      text += " -> " + fs::read_symlink(path).string();
    } else if (S_ISREG(st.st_mode)) {
      const std::string content = testing::read_bytes(path);
      text += " size:" + std::to_string(st.st_size) + " data:" + data_regions(path) +
              "hash:" + std::to_string(std::hash<std::string>{}(content));
    }
    tree[name] = text;
  }
  return tree;
}

// What a bottle holds that a copy could lose, each feature in a directory
// of its own.
struct Feature {
  const char* name;
  std::function<void(const fs::path&)> make;  // fills the new directory given
};

const Feature FEATURES[] = {
    {"holes at the start, in the middle and at the end",
     [](const fs::path& dir) {
       write_sparse(dir / "disk.img", {64, 65, 200}, 512 * BLOCK);
       write_sparse(dir / "tail.img", {0, 1}, 3 * BLOCK);
       write_sparse(dir / "hole-only.img", {}, 64 * BLOCK);
     }},
    {"a file of several kernel pieces, and an empty one",
     [](const fs::path& dir) {
       testing::write_bytes(dir / "game.pak", pattern_bytes((17u << 20) + 4097, 7));
       testing::write_bytes(dir / "empty.dll", "");
       testing::write_bytes(dir / "odd.dll", pattern_bytes(12345, 8));
     }},
    {"hard links among files, across directories",
     [](const fs::path& dir) {
       fs::create_directory(dir / "saves");
       testing::write_bytes(dir / "game.exe", pattern_bytes(70000, 9));
       fs::create_hard_link(dir / "game.exe", dir / "game.bak");
       fs::create_hard_link(dir / "game.exe", dir / "saves/game.exe");
       testing::write_bytes(dir / "lone.txt", "one name");
     }},
    {"symbolic links: absolute, relative, dangling, of several names",
     [](const fs::path& dir) {
       fs::create_directory(dir / "drive_c");
       fs::create_directory_symlink("/", dir / "z:");
       fs::create_directory_symlink("../drive_c", dir / "c:");
       fs::create_symlink("nowhere/at/all", dir / "dangling");
       fs::create_symlink("drive_c", dir / "launch");
       fs::create_hard_link(dir / "launch", dir / "drive_c/launch");
       age(dir / "launch", 1200000000);
       age(dir / "z:", 1100000000);
     }},
    {"modes: set-user-ID, read-only file, read-only directory",
     [](const fs::path& dir) {
       fs::create_directory(dir / "locked");
       testing::write_bytes(dir / "locked/inside.txt", "in a read-only directory");
       testing::write_bytes(dir / "setuid", "runs as its owner");
       testing::write_bytes(dir / "readonly.reg", "read me only");
       testing::write_bytes(dir / "tool.exe", "binary");
       chmod((dir / "setuid").c_str(), 04755);
       chmod((dir / "readonly.reg").c_str(), 0400);
       chmod((dir / "tool.exe").c_str(), 0751);
       age(dir / "locked/inside.txt", 1300000000);
       age(dir / "locked", 1300000001);
       chmod((dir / "locked").c_str(), 0500);
     }},
    {"owners and groups (kept as root)",
     [](const fs::path& dir) {
       fs::create_directory(dir / "owned");
       testing::write_bytes(dir / "owned/file", "theirs");
       fs::create_symlink("file", dir / "owned/link");
       if (geteuid() != 0) return;
       EXPECT_EQ(lchown((dir / "owned/file").c_str(), 1234, 5678), 0);
       EXPECT_EQ(lchown((dir / "owned/link").c_str(), 1111, 2222), 0);
       EXPECT_EQ(lchown((dir / "owned").c_str(), 4321, 8765), 0);
     }},
};

// Makes `feature` in the new directory `dir`, then gives every entry there
// old times, directories last, as an archive would have left them.
void make_feature(const Feature& feature, const fs::path& dir) {
  fs::create_directories(dir);
  feature.make(dir);
  std::vector<fs::path> paths;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir))
    paths.push_back(entry.path());
  // Deepest first, so a directory's times are set after its contents'.
  std::sort(paths.rbegin(), paths.rend());
  long seconds = 1000000000;
  for (const fs::path& path : paths) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec < 1400000000) continue;  // aged by the feature
    age(path, seconds += 1000);
  }
  age(dir, seconds + 1000);
}

// Every feature in one tree, as one bottle would hold them.
void make_bottle(const fs::path& root) {
  fs::create_directories(root);
  int number = 0;
  for (const Feature& feature : FEATURES)
    make_feature(feature, root / ("feature" + std::to_string(number++)));
  age(root, 1500000000);
}

class TreeCopy : public ::testing::Test {
 protected:
  TempDir dir{"tree-copy-test-"};
};

// On one file system copy_file_range makes the copy (shared extents where
// the file system has them): the copy is the tree a rename leaves.
TEST_F(TreeCopy, KeepsWhatARenameKeeps) {
  for (const Feature& feature : FEATURES) {
    SCOPED_TRACE(feature.name);
    const fs::path source = dir.path() / "source";
    const fs::path copy = dir.path() / "copy";
    make_feature(feature, source);
    copy_tree(source, copy);
    EXPECT_EQ(kept_by_rename(copy), kept_by_rename(source));
    remove_tree(source);
    remove_tree(copy);
  }
}

// Where the kernel will not copy between the two files (another file
// system, an old kernel, a container's policy), sendfile copies, and where
// it refuses that too, read and write: every way makes the same tree, on
// several threads at once.
TEST_F(TreeCopy, EveryWayOfCopyingMakesTheSameTree) {
  struct Row {
    const char* name;
    int copy_file_range_refusal;
    int sendfile_refusal;
  };
  const Row rows[] = {
      {"both kernel ways", 0, 0},
      {"copy_file_range refused: another file system", EXDEV, 0},
      {"copy_file_range refused: an old kernel", ENOSYS, 0},
      {"copy_file_range refused: a policy", EPERM, 0},
      {"copy_file_range refused: not for these files", EOPNOTSUPP, 0},
      {"copy_file_range refused: flags unknown", EINVAL, 0},
      {"sendfile alone refused", 0, EINVAL},
      {"both refused: read and write", EXDEV, EINVAL},
      {"both refused by a policy", EPERM, ENOSYS},
  };
  const fs::path source = dir.path() / "source";
  make_bottle(source);
  const Tree original = kept_by_rename(source);
  testing::PosedCopyThreads threads(3);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path copy = dir.path() / "copy";
    {
      testing::RefusedKernelCopy range(KernelCopy::copy_file_range, row.copy_file_range_refusal);
      testing::RefusedKernelCopy sendfile(KernelCopy::sendfile, row.sendfile_refusal);
      copy_tree(source, copy);
    }
    EXPECT_EQ(kept_by_rename(copy), original);
    remove_tree(copy);
  }
  EXPECT_EQ(kept_by_rename(source), original);
}

// A disk that fills while threads copy is named as full whichever way
// they copy, and nothing of the copy stays.
TEST_F(TreeCopy, NamesAFullDiskWhicheverWayItCopies) {
  testing::SmallFileSystem disk(dir.path() / "disk", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << disk.error;
  struct Row {
    const char* name;
    int copy_file_range_refusal;
    int sendfile_refusal;
  };
  const Row rows[] = {
      {"as the kernel takes it", 0, 0},
      {"by sendfile", ENOSYS, 0},
      {"by read and write", ENOSYS, ENOSYS},
  };
  const fs::path source = dir.path() / "bottle";
  fs::create_directories(source / "drive_c");
  for (int i = 0; i < 4; ++i)
    testing::write_bytes(source / "drive_c" / ("big" + std::to_string(i)), pattern_bytes(3 << 20, i));
  const fs::path copy = disk.path() / "bottle";
  testing::PosedFreeSpace posed(testing::plenty_of_space);
  testing::PosedCopyThreads threads(4);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::RefusedKernelCopy range(KernelCopy::copy_file_range, row.copy_file_range_refusal);
    testing::RefusedKernelCopy sendfile(KernelCopy::sendfile, row.sendfile_refusal);
    try {
      copy_tree(source, copy);
      ADD_FAILURE() << "a copy larger than the disk succeeded";
    } catch (const Failure& failure) {
      const std::string message = failure.what();
      EXPECT_EQ(message.rfind("cannot write '" + (copy / "drive_c/big").string(), 0), 0u) << message;
      EXPECT_NE(message.find("': [Errno 28] No space left on device"), std::string::npos) << message;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
  }
}

// A move from a file system of its own (a tmpfs mounted in a private mount
// namespace, so no other process ever sees it) to the test's directory,
// on four threads, leaves the tree made beside it on the target's file
// system, and nothing at the source.
TEST_F(TreeCopy, MovesAcrossFileSystemsOnSeveralThreads) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs in a mount namespace of its own needs root";
  const fs::path reference = dir.path() / "reference";
  const fs::path mounted = dir.path() / "other";
  const fs::path moved = dir.path() / "bottle";
  make_bottle(reference);
  fs::create_directory(mounted);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only what the child writes outside the tmpfs outlives it.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=256m") != 0)
      _exit(2);
    int status = 0;
    try {
      make_bottle(mounted / "bottle");
      testing::PosedCopyThreads threads(4);
      move_tree(mounted / "bottle", moved);
      if (fs::exists(fs::symlink_status(mounted / "bottle"))) status = 3;
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "%s\n", failure.what());
      status = 1;
    }
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace of its own here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "1: the move failed, 3: the source stayed";
  EXPECT_EQ(kept_by_rename(moved), kept_by_rename(reference));
}

}  // namespace
}  // namespace vorlen
