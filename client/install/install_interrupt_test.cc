// An install --replace interrupted at each stage after the download: the
// old bottle stays whole (or, once the swap is under way, the new one is
// whole in its place), nothing is left in the temporary directory or beside
// the bottle, and the process ends by the signal. The install runs in a
// child whose own progress reports raise the signal, so each case hits its
// stage on any machine, fast or slow. (The download itself is interrupted
// end to end, against a server that holds the body back.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/activity.h"
#include "core/file_tree.h"
#include "core/file_tree_testing.h"
#include "core/interrupted_child_testing.h"
#include "core/leftovers.h"
#include "core/newer_calls_testing.h"
#include "core/paths.h"
#include "core/scoped_temp.h"
#include "install/archive_segments_testing.h"
#include "install/bottle_swap_testing.h"
#include "install/install.h"
#include "local/backup.h"
#include "local/backup_testing.h"
#include "local/sample_bottle_testing.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Where the signal comes from: a report to the install's progress observer
// (the wizard's view of the stages), or a report of bytes done to the live
// display, which comes while the work of that stage is under way.
enum class Report { progress, bytes_done };

struct Stage {
  const char* name;
  Report report;
  const char* text;     // the start of the report's text
  bool other_fs;        // the working area is on another file system
  bool may_be_replaced; // the swap has begun: the new bottle may be in place
  bool in_segments = false;  // the archive is written by several threads
  // The share of the bytes done before the signal: past half, the writers
  // are inside level.dat, which holds most of the archive's bytes, split
  // between them.
  double past = 0;
};

const Stage STAGES[] = {
    {"BeforeTheExtraction", Report::progress, "Extracting archive", false, false},
    {"DuringTheExtraction", Report::bytes_done, "Extracting archive", false, false},
    {"DuringTheExtractionOnEveryCore", Report::bytes_done, "Extracting archive", false, false, true},
    {"InsideAFileSplitBetweenWriters", Report::bytes_done, "Extracting archive", false, false, true, 0.5},
    {"BeforeTheStaging", Report::progress, "Installing into ", false, false},
    {"DuringTheCopy", Report::bytes_done, "Copying across file systems", true, false},
    {"AtTheRemovalOfTheOldBottle", Report::progress, "Removing existing bottle: ", false, true},
};

void PrintTo(const Stage& stage, std::ostream* out) { *out << stage.name; }

// The packed sample bottle "Game" as a server sends it, and the tree it
// installs as; made once, since packing takes a moment.
struct Served {
  std::string response;
  Tree tree;
};

const Served& served() {
  static const Served made = [] {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    TempDir dir("install-interrupt-src-");
    BottleRecord bottle;
    bottle.directory = "Game";
    bottle.path = testing::make_sample_bottle(dir.path(), "Game").string();
    // Game data that deflate codes (the sample's own large file is stored
    // as it is), larger in the archive than everything else together.
    std::string level = testing::sample_noise(16 << 20);
    for (char& c : level) c = static_cast<char>('a' + (static_cast<unsigned char>(c) & 0x0f));
    std::ofstream(fs::path(bottle.path) / "drive_c" / "level.dat", std::ios::binary) << level;
    const fs::path packed = testing::kept_backup(bottle, dir.path());
    std::ifstream in(packed, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return Served{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.str().size()) +
                      "\r\n\r\n" + bytes.str(),
                  testing::tree_contents(bottle.path)};
  }();
  return made;
}

class InstallInterrupt : public ::testing::Test {
 protected:
  TempDir dir{"install-interrupt-test-"};
  fs::path bottles = dir.path() / "bottles";
  fs::path target = bottles / "Game";
  fs::path temp = dir.path() / "tmp";
  fs::path elsewhere;  // a working area on another file system, when asked for
  Tree old_tree;

  void SetUp() override {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    fs::create_directories(target / "drive_c");
    std::ofstream(target / "bottle.yml") << "Name: 'Old'\n";
    std::ofstream(target / "drive_c/marker.txt") << "the only copy of a save\n";
    old_tree = testing::tree_contents(target);
    fs::create_directory(temp);
  }

  void TearDown() override {
    if (!elsewhere.empty()) remove_tree(elsewhere);
  }

  // A temporary directory on another file system than the bottles, so the
  // bottle is copied rather than renamed; false when there is none.
  bool use_other_file_system() {
    struct stat shm {}, here {};
    if (stat("/dev/shm", &shm) != 0 || stat(dir.path().c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev || access("/dev/shm", W_OK) != 0)
      return false;
    char pattern[] = "/dev/shm/install-interrupt-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    elsewhere = temp = pattern;
    return true;
  }

  // Installs "Game" with --replace in a child, which sends itself
  // `signal_number` at the first report of `stage` (none when null).
  testing::ChildEnd install(const Stage* stage, int signal_number) {
    const testing::ParentServer server(served().response);
    testing::SignalAtStage signal_at(stage ? stage->text : "", signal_number);
    const Report report = stage ? stage->report : Report::progress;
    testing::ChildEnd end =
        testing::run_interrupted_child(dir.path() / "output", temp, [&] {
          std::optional<testing::ShortSegments> segments;
          if (stage && stage->in_segments) segments.emplace(64 << 10);
          if (stage && report == Report::bytes_done) {
            set_activity_display([&](const Activity& activity) {
              if (activity.done > 0 && activity.done >= stage->past * activity.total.value_or(0))
                signal_at(activity.stage);
            });
          }
          return install_archive_from_metadata(
              server.url(), make_archive_record({{"id", 7}, {"bottle_name", "Game"}}), bottles,
              true, [&](const std::string& message, std::optional<double>) {
                if (stage && report == Report::progress) signal_at(message);
              });
        },
        &server);
    return end;
  }
};

class InstallInterruptedAt
    : public InstallInterrupt,
      public ::testing::WithParamInterface<std::tuple<Stage, int>> {};

class InstallKilledAt : public InstallInterrupt, public ::testing::WithParamInterface<Stage> {};

TEST_P(InstallInterruptedAt, KeepsAWholeBottleAndLeavesNothing) {
  const auto& [stage, signal_number] = GetParam();
  if (stage.other_fs && !use_other_file_system())
    GTEST_SKIP() << "no second writable file system";
  const testing::ChildEnd end = install(&stage, signal_number);
  EXPECT_TRUE(end.killed_by(signal_number)) << end.describe();
  // An interrupt is no failure to report: the signal says it all.
  EXPECT_EQ(end.output, "");
  const Tree found = testing::tree_contents(target);
  if (stage.may_be_replaced && found != old_tree) {
    EXPECT_EQ(found, served().tree);
  } else {
    EXPECT_EQ(found, old_tree);
  }
  EXPECT_EQ(testing::names_in(bottles), std::set<std::string>{"Game"});
  EXPECT_TRUE(testing::names_in(temp).empty());
}

// SIGKILL allows no cleanup; the next install copes with whatever the
// killed one left and adds nothing to it.
TEST_P(InstallKilledAt, IsFollowedByAnInstallThatWorks) {
  const Stage& stage = GetParam();
  if (stage.other_fs && !use_other_file_system())
    GTEST_SKIP() << "no second writable file system";
  const testing::ChildEnd killed = install(&stage, SIGKILL);
  ASSERT_TRUE(killed.killed_by(SIGKILL)) << killed.describe();
  EXPECT_EQ(testing::tree_contents(target), old_tree);
  const std::set<std::string> left = testing::names_in(temp);

  const testing::ChildEnd again = install(nullptr, 0);
  EXPECT_TRUE(again.exited_with(0)) << again.describe();
  EXPECT_EQ(again.output, "");
  EXPECT_EQ(testing::tree_contents(target), served().tree);
  EXPECT_EQ(testing::names_in(bottles), std::set<std::string>{"Game"});
  for (const std::string& name : testing::names_in(temp))
    EXPECT_NE(std::find(left.begin(), left.end(), name), left.end()) << name << " is new";
}

// The point of the swap at which the child below kills itself.
SwapStep killed_at = SwapStep::flushed;

class InstallKilledInTheSwap : public InstallInterrupt {
 protected:
  // Installs the served bottle as `name` in a child, which first runs
  // `before` there.
  testing::ChildEnd install_as(const std::string& name, bool replace,
                               const std::function<void()>& before = {}) {
    const testing::ParentServer server(served().response);
    return testing::run_interrupted_child(
        dir.path() / "output", temp,
        [&] {
          if (before) before();
          return install_archive_from_metadata(
              server.url(), make_archive_record({{"id", 7}, {"bottle_name", name}}), bottles,
              replace, [](const std::string&, std::optional<double>) {});
        },
        &server);
  }

  // Installs "Game" in a child that SIGKILLs itself at `step` of the swap,
  // with renameat2 refused when `exchange_refused`.
  testing::ChildEnd install_killed_at(SwapStep step, bool replace, bool exchange_refused = false) {
    return install_as("Game", replace, [step, exchange_refused] {
      if (exchange_refused) refuse_call_for_testing(NewerCall::renameat2, EPERM);
      killed_at = step;
      set_swap_steps_for_testing([](SwapStep reached) {
        if (reached == killed_at) kill(getpid(), SIGKILL);
      });
    });
  }

  // The names in the Bottles directory other than the bottles'.
  std::set<std::string> scratch_trees() {
    std::set<std::string> found;
    for (const std::string& name : testing::names_in(bottles))
      if (is_scratch_tree_name(name)) found.insert(name);
    return found;
  }
};

// A root install gives the bottle it stages the owner the archive names.
// Killed once the staged tree is flushed, it leaves that tree under a
// scratch name, another user's; the next install removes it all the same,
// as its lock is free.
TEST_F(InstallKilledInTheSwap, StagedTreeOfAnotherOwnerIsRemovedByTheNextInstall) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a tree to another user needs root";
  for (bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "replacing" : "a new bottle");
    remove_tree(bottles);
    fs::create_directories(bottles);
    if (replace) SetUp();
    const testing::ChildEnd killed = install_killed_at(SwapStep::flushed, replace);
    ASSERT_TRUE(killed.killed_by(SIGKILL)) << killed.describe();
    const std::set<std::string> left = scratch_trees();
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(chown((bottles / *left.begin()).c_str(), 54321, 54321), 0);

    const testing::ChildEnd again = install_as("Game", replace);
    EXPECT_TRUE(again.exited_with(0)) << again.describe();
    EXPECT_EQ(again.output, "");
    EXPECT_EQ(testing::tree_contents(target), served().tree);
    EXPECT_EQ(testing::names_in(bottles), std::set<std::string>{"Game"});
  }
}

// Where two names cannot be exchanged, the old bottle is renamed aside and
// the new one in. Killed between the two, the install leaves no bottle at
// the target; the next install into the directory, of any bottle, puts the
// old one back and says so, unless something has taken its name since.
TEST_F(InstallKilledInTheSwap, OldBottleSetAsideIsPutBackByTheNextInstall) {
  struct Row {
    const char* name;
    bool target_taken;
  };
  const Row rows[] = {{"nothing at the target", false}, {"a bottle at the target since", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    remove_tree(bottles);
    SetUp();
    const testing::ChildEnd killed = install_killed_at(SwapStep::set_aside, true, true);
    ASSERT_TRUE(killed.killed_by(SIGKILL)) << killed.describe();
    ASSERT_FALSE(fs::exists(fs::symlink_status(target)));
    const std::set<std::string> pair = scratch_trees();
    ASSERT_EQ(pair.size(), 2u);
    Tree winner;
    if (row.target_taken) {
      fs::create_directory(target);
      std::ofstream(target / "bottle.yml") << "Name: 'Winner'\n";
      winner = testing::tree_contents(target);
    }

    const testing::ChildEnd next = install_as("Tool", false);
    EXPECT_TRUE(next.exited_with(0)) << next.describe();
    EXPECT_EQ(testing::tree_contents(bottles / "Tool"), served().tree);
    std::set<std::string> names = {"Game", "Tool"};
    if (row.target_taken) {
      EXPECT_EQ(next.output, "");
      EXPECT_EQ(testing::tree_contents(target), winner);
      names.insert(pair.begin(), pair.end());
    } else {
      EXPECT_EQ(next.output, "Restored the bottle '" + display_path(target) +
                                 "' that an interrupted install had set aside\n");
      EXPECT_EQ(testing::tree_contents(target), old_tree);
    }
    EXPECT_EQ(testing::names_in(bottles), names);
  }
}

INSTANTIATE_TEST_SUITE_P(, InstallInterruptedAt,
                         ::testing::Combine(::testing::ValuesIn(STAGES),
                                            ::testing::Values(SIGINT, SIGTERM, SIGHUP)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  sigabbrev_np(std::get<1>(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(, InstallKilledAt, ::testing::ValuesIn(STAGES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlen
