#include "install/bottle_swap.h"

#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/file_tree_testing.h"
#include "core/leftovers.h"
#include "core/newer_calls_testing.h"
#include "core/scoped_temp.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_bytes;

// A new bottle extracted in a working area, and the Bottles directory.
class BottleSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(source);
    std::ofstream(source / "bottle.yml") << "new";
    fs::create_directory(bottles);
  }
  TempDir dir{"bottle-swap-test-"};
  const fs::path source = dir.path() / "extract" / "inside";
  const fs::path bottles = dir.path() / "bottles";
  const fs::path target = bottles / "Game";
};

// Where renameat2 is refused (an older kernel, a file system without its
// flags, a container policy), the two-rename swap and the checked rename
// put the new bottle in place and leave no scratch tree behind.
TEST_F(BottleSwapTest, SwapsWhereRenameat2IsRefused) {
  for (int refusal : testing::REFUSALS) {
    for (bool replacing : {false, true}) {
      SCOPED_TRACE(std::string(std::strerror(refusal)) + (replacing ? ", replacing" : ""));
      fs::remove_all(bottles);
      fs::create_directories(source);
      std::ofstream(source / "bottle.yml") << "new";
      fs::create_directory(bottles);
      if (replacing) {
        fs::create_directory(target);
        std::ofstream(target / "old-only") << "old";
      }
      testing::RefusedCall refused(NewerCall::renameat2, refusal);
      EXPECT_EQ(swap_into_place(source, target, replacing, nullptr), Placed::installed);
      EXPECT_EQ(names_in(target), std::set<std::string>{"bottle.yml"});
      EXPECT_EQ(read_bytes(target / "bottle.yml"), "new");
      EXPECT_EQ(names_in(bottles), std::set<std::string>{"Game"});
    }
  }
}

// Without the no-replace flag a bottle that appeared meanwhile still wins:
// it is kept as it is and the new tree goes.
TEST_F(BottleSwapTest, KeepsABottleThatAppearedWhereRenameat2IsRefused) {
  fs::create_directory(target);
  std::ofstream(target / "winner") << "first";
  testing::RefusedCall refused(NewerCall::renameat2, EPERM);
  EXPECT_EQ(swap_into_place(source, target, false, nullptr), Placed::target_taken);
  EXPECT_EQ(names_in(target), std::set<std::string>{"winner"});
  EXPECT_EQ(names_in(bottles), std::set<std::string>{"Game"});
}

// The staged tree is marked in use from the moment it has its scratch
// name: another install's cleanup of the same Bottles directory, run while
// this swap is under way, leaves it alone, and the swap completes.
TEST_F(BottleSwapTest, StagedTreeSurvivesAnotherInstallsCleanup) {
  fs::create_directory(target);
  std::ofstream(target / "old-only") << "old";
  std::set<std::string> during;
  const ProgressCallback cleanup_meanwhile = [&](const std::string&, std::optional<double>) {
    remove_abandoned_scratch_trees(bottles);
    during = names_in(bottles);
  };
  EXPECT_EQ(swap_into_place(source, target, true, cleanup_meanwhile), Placed::installed);
  EXPECT_EQ(during.size(), 2u);  // the bottle and the staged tree
  EXPECT_EQ(names_in(target), std::set<std::string>{"bottle.yml"});
  EXPECT_EQ(read_bytes(target / "bottle.yml"), "new");
  EXPECT_EQ(names_in(bottles), std::set<std::string>{"Game"});
}

}  // namespace
}  // namespace vorlen
