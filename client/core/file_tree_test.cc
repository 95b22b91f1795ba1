#include "core/file_tree.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/file_handle.h"
#include "core/free_space_testing.h"
#include "core/interrupt.h"
#include "core/fanotify_gate_testing.h"
#include "core/file_tree_testing.h"
#include "core/mount_place_testing.h"
#include "core/private_mounts_testing.h"
#include "core/scoped_temp.h"
#include "core/tree_copy.h"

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
TEST_F(FileTree, MoveAcrossFileSystemsCopiesLinksModesTimesAndHardLinks) {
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
  fs::create_hard_link(source / "drive_c/game.exe", source / "drive_c/game.bak");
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
  EXPECT_EQ(st.st_nlink, 2u);  // still one file with game.bak
  ASSERT_EQ(stat((moved / "drive_c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

// A file system mounted at `where` for as long as it lives: a tmpfs of its
// own, or `source` bound there; always unmounted at the end. Mounting needs
// root.
class ScopedMount {
 public:
  ScopedMount(const fs::path& where, const fs::path& source = {}) : where_(where) {
    fs::create_directories(where_);
    mounted_ = source.empty() ? mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=64m") == 0
                              : mount(source.c_str(), where_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~ScopedMount() {
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path where_;
  bool mounted_ = false;
};

// A folder mounted inside a tree (a shared saves folder bound into
// drive_c, a tmpfs) belongs to another file system: removing the tree
// never enters it, removes all else, and names it in its failure. Where
// statx gives no mount ID (Linux before 5.8, a policy refusing statx),
// name_to_handle_at gives it, else the mount points tell it by path (a
// space in it escaped); where nothing tells, another device alone shows a
// mount, so only the tmpfs can be told then.
TEST_F(FileTree, RemoveNeverEntersAMountAndNamesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  testing::PrivateMounts private_mounts;
  if (!private_mounts.ready()) GTEST_SKIP() << "no mount namespace of its own: " << private_mounts.error;
  using Ways = std::vector<MountWay>;
  struct Row {
    const char* name;
    bool bind;  // a folder of the same file system bound there, else a tmpfs
    Ways withheld;
  };
  const Row rows[] = {
      {"tmpfs", false, {}},
      {"bind mount", true, {}},
      {"tmpfs, no statx", false, {MountWay::statx}},
      {"bind mount, no statx", true, {MountWay::statx}},
      {"tmpfs, mount points only", false, {MountWay::statx, MountWay::file_handle}},
      {"bind mount, mount points only", true, {MountWay::statx, MountWay::file_handle}},
      {"tmpfs, device only", false, {MountWay::statx, MountWay::file_handle, MountWay::mountinfo}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path root = dir.path() / (std::string("tree-") + row.name);
    const fs::path shared = root / "drive_c/users/shared saves";
    const fs::path source = dir.path() / (std::string("saves-") + row.name);
    fs::create_directories(source);
    fs::create_directories(shared);
    std::ofstream(root / "drive_c/game.exe") << "binary";
    std::ofstream(root / "user.reg") << "registry";
    ScopedMount mounted(shared, row.bind ? source : fs::path());
    ASSERT_TRUE(mounted.mounted()) << std::strerror(errno);
    fs::create_directories(shared / "slot1");
    std::ofstream(shared / "slot1/save.dat") << "progress";

    {
      testing::WithheldMountWays withheld(row.withheld);
      try {
        remove_tree(root);
        ADD_FAILURE() << "the removal reported no mount";
      } catch (const Failure& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "cannot remove '" + shared.string() +
                      "': another file system is mounted there; it is left as it is");
      }
    }
    EXPECT_EQ(testing::read_bytes(shared / "slot1/save.dat"), "progress");
    EXPECT_FALSE(fs::exists(root / "drive_c/game.exe"));
    EXPECT_FALSE(fs::exists(root / "user.reg"));
    EXPECT_EQ(testing::names_in(root), std::set<std::string>{"drive_c"});
  }
}

// Across file systems the copy gives the tree a rename gives: as root the
// owners and groups as they were, a hard link to a file or to a symbolic
// link still one entry of several names, and a sparse file no more blocks
// than the same file written on the target's own file system.
TEST_F(FileTree, MoveAcrossFileSystemsKeepsOwnersHardLinksAndHoles) {
  if (geteuid() != 0) GTEST_SKIP() << "keeping owners and mounting need root";
  ScopedMount other(dir.path() / "other");
  ASSERT_TRUE(other.mounted()) << std::strerror(errno);
  // The same tree on both file systems: one to move, one as a rename would
  // leave it.
  auto make = [](const fs::path& root) {
    fs::create_directories(root / "drive_c/saves");
    std::ofstream(root / "drive_c/game.exe") << "binary";
    EXPECT_EQ(lchown((root / "drive_c/game.exe").c_str(), 1234, 5678), 0);
    EXPECT_EQ(lchown((root / "drive_c/saves").c_str(), 4321, 8765), 0);
    fs::create_hard_link(root / "drive_c/game.exe", root / "drive_c/game.bak");
    fs::create_symlink("game.exe", root / "drive_c/launch");
    EXPECT_EQ(lchown((root / "drive_c/launch").c_str(), 1111, 2222), 0);
    EXPECT_EQ(linkat(AT_FDCWD, (root / "drive_c/launch").c_str(), AT_FDCWD,
                     (root / "drive_c/saves/launch").c_str(), 0),
              0);
    // 8 MiB, of which two 4 KiB blocks hold data.
    FileHandle sparse(open((root / "drive_c/disk.img").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    const std::string block(4096, 'd');
    EXPECT_EQ(pwrite(sparse.get(), block.data(), block.size(), 0), 4096);
    EXPECT_EQ(pwrite(sparse.get(), block.data(), block.size(), 4 << 20), 4096);
    EXPECT_EQ(ftruncate(sparse.get(), 8 << 20), 0);
  };
  const fs::path source = dir.path() / "other/bottle";
  const fs::path reference = dir.path() / "reference";
  make(source);
  make(reference);

  const fs::path moved = dir.path() / "bottle";
  move_tree(source, moved);
  EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
  for (const char* name : {"drive_c/game.exe", "drive_c/game.bak", "drive_c/saves", "drive_c/launch",
                           "drive_c/saves/launch", "drive_c/disk.img"}) {
    SCOPED_TRACE(name);
    const struct stat got = testing::lstat_of(moved / name);
    const struct stat want = testing::lstat_of(reference / name);
    EXPECT_EQ(got.st_mode, want.st_mode);
    EXPECT_EQ(got.st_uid, want.st_uid);
    EXPECT_EQ(got.st_gid, want.st_gid);
    EXPECT_EQ(got.st_nlink, want.st_nlink);
    EXPECT_EQ(got.st_size, want.st_size);
    EXPECT_EQ(got.st_blocks, want.st_blocks);
  }
  EXPECT_EQ(testing::lstat_of(moved / "drive_c/launch").st_ino,
            testing::lstat_of(moved / "drive_c/saves/launch").st_ino);
  EXPECT_EQ(testing::tree_contents(moved), testing::tree_contents(reference));
}

TEST_F(FileTree, RemoveDoesNotFollowALinkSwappedInForADirectory) {
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "keep";
  fs::path root = dir.path() / "tree";
  fs::create_directories(root / "d");
  std::ofstream(root / "d/keep") << "inside";
  fs::path spare = dir.path() / "spare";
  fs::create_directory_symlink(outside, spare);
  // Once the remover has seen "d" as a directory, "d" becomes a link to
  // `outside` (and the real directory moves to "spare").
  bool swapped = false;
  testing::FanotifyGate gate(root / "d", FAN_OPEN_PERM | FAN_ONDIR, [&] {
    if (swapped) return;
    swapped = true;
    EXPECT_EQ(renameat2(AT_FDCWD, (root / "d").c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE), 0);
  });
  if (!gate.ready()) GTEST_SKIP() << "fanotify permission events need CAP_SYS_ADMIN";

  remove_tree(root);
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_TRUE(fs::is_empty(spare));  // the real directory, emptied
}

TEST_F(FileTree, RemoveTakesDirectoriesWithoutAnyPermission) {
  fs::path root = dir.path() / "tree";
  fs::create_directories(root / "closed/inner");
  std::ofstream(root / "closed/inner/file") << "x";
  chmod((root / "closed/inner").c_str(), 0);
  chmod((root / "closed").c_str(), 0);
  remove_tree(root);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
}

// A file system of its own, 1 MiB, for as long as the test runs. Mounting
// needs root; the test is skipped without it.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& where) : where_(where) {
    fs::create_directory(where_);
    mounted_ = mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount(where_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path where_;
  bool mounted_ = false;
};

// The space check cannot see a disk that fills while the copy runs: the
// copy still fails naming the full disk and leaves nothing half-made.
TEST_F(FileTree, MoveAcrossFileSystemsNamesAFullDisk) {
  SmallDisk disk(dir.path() / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  fs::path source = dir.path() / "bottle";
  fs::create_directories(source / "drive_c");
  std::ofstream(source / "drive_c/big.bin") << std::string(3 << 20, 'x');
  fs::path moved = dir.path() / "disk/bottle";
  {
    testing::PosedFreeSpace posed(testing::plenty_of_space);
    try {
      move_tree(source, moved);
      ADD_FAILURE() << "a copy larger than the disk succeeded";
    } catch (const Failure& failure) {
      EXPECT_NE(std::string(failure.what()).find("[Errno 28] No space left on device"),
                std::string::npos)
          << failure.what();
    }
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(moved)));  // the partial copy is gone
  EXPECT_EQ(fs::file_size(source / "drive_c/big.bin"), 3u << 20);
}

// A tree whose size clearly exceeds the free space is refused before a
// byte is written; one that fits is copied whole.
TEST_F(FileTree, MoveAcrossFileSystemsRefusesATreeThatCannotFit) {
  SmallDisk disk(dir.path() / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  fs::path source = dir.path() / "bottle";
  fs::create_directories(source / "drive_c");
  std::ofstream(source / "drive_c/big.bin") << std::string(3 << 20, 'x');
  fs::create_hard_link(source / "drive_c/big.bin", source / "drive_c/same.bin");  // counted once
  try {
    move_tree(source, dir.path() / "disk/bottle");
    ADD_FAILURE() << "a copy larger than the disk was started";
  } catch (const Failure& failure) {
    const std::string message = failure.what();
    EXPECT_EQ(message.rfind("not enough space in " + (dir.path() / "disk").string() +
                                " for the copy: 3.0 MB needed, ",
                            0),
              0u)
        << message;
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "disk"));
  EXPECT_EQ(fs::file_size(source / "drive_c/big.bin"), 3u << 20);

  fs::remove(source / "drive_c/big.bin");
  std::ofstream(source / "drive_c/same.bin", std::ios::trunc) << std::string(512 << 10, 'y');
  move_tree(source, dir.path() / "disk/bottle");
  EXPECT_EQ(fs::file_size(dir.path() / "disk/bottle/drive_c/same.bin"), 512u << 10);
  EXPECT_FALSE(fs::exists(source));
}

// After a signal the copy stops, but the removal that cleans up runs to
// its end. Checked in a child process, since the signal flag stays set.
TEST_F(FileTree, ASignalStopsTheCopyButNotTheRemoval) {
  struct stat shm {}, here {};
  if (stat("/dev/shm", &shm) != 0 || stat(dir.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second writable file system";
  char pattern[] = "/dev/shm/file-tree-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path elsewhere = pattern;
  const fs::path root = make_tree();
  const fs::path source = dir.path() / "bottle";
  fs::create_directories(source / "drive_c");
  std::ofstream(source / "drive_c/file") << "data";

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    install_interrupt_handlers();
    raise(SIGINT);
    int result = 0;
    try {
      remove_tree(root);
    } catch (...) {
      result |= 1;
    }
    try {
      move_tree(source, elsewhere / "bottle");
      result |= 2;
    } catch (const Interrupted&) {
    } catch (...) {
      result |= 4;
    }
    _exit(result);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: removal stopped, 2: copy ran on, 4: copy failed otherwise";
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_TRUE(fs::exists(source / "drive_c/file"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  remove_tree(elsewhere);
}

}  // namespace
}  // namespace vorlen
