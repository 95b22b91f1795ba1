#include "core/leftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_handle.h"
#include "core/file_tree_testing.h"
#include "core/scoped_temp.h"
#include "core/unprivileged_testing.h"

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

TEST(RemoveUnused, TakesTheOtherNamesOfAnUnheldFileThatTheFilterAccepts) {
  TempDir dir("leftovers-test-");
  const fs::path shared = dir.path();
  const auto archive_like = [](std::string_view name) { return name.ends_with(".tar.gz"); };
  // A killed run's file and the name it gave it; a running one's; a file
  // of the same shape that is no one's second name; another name of the
  // killed run's file that the filter refuses.
  std::ofstream(shared / "mark-killed") << "archive";
  fs::create_hard_link(shared / "mark-killed", shared / "Game.tar.gz");
  fs::create_hard_link(shared / "mark-killed", shared / "kept-copy");
  std::ofstream(shared / "mark-live") << "archive";
  fs::create_hard_link(shared / "mark-live", shared / "Tool.tar.gz");
  std::ofstream(shared / "Mine.tar.gz") << "the user's own";
  FileHandle live(hold(shared / "mark-live"));

  remove_unused(shared, "mark-", S_IFREG, archive_like);
  EXPECT_EQ(names_in(shared),
            (std::set<std::string>{"kept-copy", "mark-live", "Tool.tar.gz", "Mine.tar.gz"}));
}

TEST(ScratchTreeName, HasAFixedLengthAndATokenInRange) {
  EXPECT_EQ(scratch_tree_name(42, "new"), ".vorlen-0000000042-new");
  EXPECT_EQ(scratch_tree_name(2147483647, "old").size(), scratch_tree_name(1, "new").size());
  struct Row {
    const char* name;
    bool scratch;
  };
  const Row rows[] = {
      {".vorlen-0000000042-new", true},
      {".vorlen-2147483647-old", true},
      {".vorlen-0000000042-tmp", false},   // another role
      {".vorlen-000000042-new", false},    // too short
      {".vorlen-00000000042-new", false},  // too long
      {".vorlen-00000000x2-new", false},   // not a number
      {".vorlen-0000000000-new", false},   // no token 0
      {".vorlen-9999999999-new", false},   // beyond any token
      {"vorlen-00000000042-new", false},   // no leading dot
      {".Game.vorlen-new-42", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_scratch_tree_name(row.name), row.scratch);
  }
}

// The ID of a child process that has ended and been waited for.
pid_t ended_process_id() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  EXPECT_GT(child, 0);
  EXPECT_EQ(waitpid(child, nullptr, 0), child);
  return child;
}

// Scratch trees are judged by their lock, never by their owner nor by the
// process ID that older versions put in their names: an ID may name
// another process by now, or one in another PID namespace.
TEST(RemoveAbandonedScratchTrees, RemovesOnlyUnheldTreesWhoeverOwnsThem) {
  TempDir dir("leftovers-test-");
  const fs::path bottles = dir.path() / "bottles";
  const auto ended = static_cast<std::uint32_t>(ended_process_id());
  const auto running = static_cast<std::uint32_t>(getpid());
  struct Row {
    std::string name;
    bool held;
    bool stays;
  };
  std::vector<Row> rows = {
      {scratch_tree_name(ended, "new"), true, true},      // in use, whatever the ID says
      {scratch_tree_name(running, "new"), false, false},  // free, though the ID runs
      {scratch_tree_name(7001, "old"), false, false},
      // The old bottle set aside while the new one was not yet in place.
      {scratch_tree_name(7002, "old"), false, true},
      {scratch_tree_name(7002, "new"), false, true},
      {".vorlen-keep", false, true},
  };
  // Another user's, as a root install's staged bottle is: free all the same.
  if (geteuid() == 0) rows.push_back({scratch_tree_name(7003, "new"), false, false});
  std::list<FileHandle> holds;  // a list: a handle cannot move
  for (const Row& row : rows) {
    const fs::path tree = bottles / row.name;
    fs::create_directories(tree / "drive_c");
    std::ofstream(tree / "bottle.yml") << "Name: x\n";
    chmod((tree / "drive_c").c_str(), 0555);
    if (row.held) holds.emplace_back(hold(tree));
  }
  if (geteuid() == 0) {
    ASSERT_EQ(chown((bottles / rows.back().name).c_str(), 54321, 54321), 0);
  }

  remove_abandoned_scratch_trees(bottles);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fs::exists(bottles / row.name / "bottle.yml"), row.stays);
  }
}

// A bottle set aside as an install does where names cannot be exchanged:
// in the "old" tree of `token` in `bottles`, under its own name `name`,
// beside the "new" tree when `partner`. Returns the old tree.
fs::path set_aside(const fs::path& bottles, std::uint32_t token, const std::string& name,
                   bool partner) {
  const fs::path old_tree = bottles / scratch_tree_name(token, "old");
  fs::create_directories(old_tree / name / "drive_c");
  std::ofstream(old_tree / name / "bottle.yml") << "Name: Old\n";
  if (partner) {
    fs::create_directories(bottles / scratch_tree_name(token, "new"));
    std::ofstream(bottles / scratch_tree_name(token, "new") / "bottle.yml") << "Name: New\n";
  }
  return old_tree;
}

// Only a swap that ended between its two renames is undone: the pair is
// there (without it, the new bottle got its name and the old one is a mere
// leftover), no process holds the old tree, it holds one directory, and
// nothing has taken that directory's name since.
TEST(RestoreSetAsideBottles, PutsBackOnlyAnAbandonedBottleWhoseNameIsFree) {
  TempDir dir("leftovers-test-");
  struct Row {
    const char* name;
    bool held = false;
    bool partner = true;
    bool name_taken = false;
    bool older_version = false;  // the old tree is the bottle itself
    bool restored = false;
  };
  const Row rows[] = {
      {.name = "ended between the renames", .restored = true},
      {.name = "still swapping", .held = true},
      {.name = "name taken since", .name_taken = true},
      {.name = "no partner", .partner = false},
      {.name = "an older version's tree", .older_version = true},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path bottles = dir.path() / std::to_string(++index);
    fs::create_directory(bottles);
    fs::path old_tree = set_aside(bottles, 4242, "Game", row.partner);
    if (row.older_version) {
      fs::rename(old_tree / "Game", bottles / "moved");
      fs::remove(old_tree);
      fs::rename(bottles / "moved", old_tree);
    }
    if (row.name_taken) fs::create_directory(bottles / "Game");
    FileHandle held(row.held ? hold(old_tree) : -1);
    const std::set<std::string> before = names_in(bottles);

    const std::vector<std::string> restored = restore_set_aside_bottles(bottles);
    if (row.restored) {
      EXPECT_EQ(restored, std::vector<std::string>{"Game"});
      EXPECT_EQ(testing::read_bytes(bottles / "Game" / "bottle.yml"), "Name: Old\n");
      EXPECT_TRUE(fs::is_directory(bottles / "Game" / "drive_c"));
      // The partner is left to the removal of leftovers.
      EXPECT_EQ(names_in(bottles),
                (std::set<std::string>{"Game", scratch_tree_name(4242, "new")}));
    } else {
      EXPECT_TRUE(restored.empty());
      EXPECT_EQ(names_in(bottles), before);
    }
  }
}

// A bottle packed with mode 0555 changes parents only with owner-write on
// it, which a user without privileges must give it first: put back, it
// has its own mode again.
TEST(RestoreSetAsideBottles, PutsBackAReadOnlyBottleWithItsMode) {
  TempDir dir("leftovers-test-");
  chmod(dir.path().c_str(), 0755);
  const fs::path bottles = dir.path() / "bottles";
  fs::create_directory(bottles);
  const fs::path old_tree = set_aside(bottles, 4242, "Game", true);
  const fs::path partner = bottles / scratch_tree_name(4242, "new");
  const std::vector<fs::path> owned = {bottles, old_tree, old_tree / "Game", old_tree / "Game" / "drive_c",
                                       old_tree / "Game" / "bottle.yml", partner,
                                       partner / "bottle.yml"};
  chmod((old_tree / "Game").c_str(), 0555);
  const testing::UnprivilegedRun run = testing::run_unprivileged(owned, [&] {
    std::string text;
    for (const std::string& name : restore_set_aside_bottles(bottles)) text += name + " ";
    struct stat st {};
    if (lstat((bottles / "Game").c_str(), &st) == 0) text += std::to_string(st.st_mode & 07777);
    return text;
  });
  if (!run.ran) GTEST_SKIP() << run.text;
  EXPECT_EQ(run.text, "Game " + std::to_string(0555));
}

}  // namespace
}  // namespace vorlen
