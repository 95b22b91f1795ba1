/*
 * Checks the text functions through tables of input and expected output, and the directory lookups
 * by changing the environment they read. The lookup tests share a fixture whose set() records the
 * old value before each change and whose TearDown puts it back, after a failed or skipped test
 * too. The environment belongs to the whole process, so a change made around set() would reach
 * later tests.
 */
#include "core/paths.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdlib>

#include "core/scoped_temp.h"

namespace vorlen {
namespace {

TEST(Paths, DisplayNormalisesLexicallyAndKeepsDotDot) {
  struct Row {
    const char* input;
    const char* expected;
  };
  const Row rows[] = {
      {"a//b", "a/b"},     {"a/./b/", "a/b"},     {"./a", "a"},       {"a/../b", "a/../b"},
      {"/", "/"},          {"//x///y", "/x/y"},   {"", "."},          {".", "."},
      {"./", "."},         {"../x/.", "../x"},    {"~/b", "~/b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(display_path(row.input), row.expected);
  }
}

TEST(Paths, FinalComponentIgnoresTrailingSlashes) {
  struct Row {
    const char* input;
    const char* expected;
  };
  const Row rows[] = {{"game.tgz", "game.tgz"}, {"a/b/game.tgz", "game.tgz"}, {"/x/dir/", "dir"},
                      {"dir//", "dir"}, {"/", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(final_component(row.input), row.expected);
  }
}

// Sets environment variables for one test and restores them after.
class EnvFixture : public ::testing::Test {
 protected:
  void set(const char* name, const std::string& value) {
    if (const char* old = std::getenv(name)) saved_.emplace_back(name, std::string(old));
    else saved_.emplace_back(name, std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  void TearDown() override {
    // Backwards, so that when one variable was set twice, the value saved first, the original, is
    // written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using SystemTempDir = EnvFixture;

TEST_F(SystemTempDir, TakesTheFirstUsableCandidate) {
  // Made before the variables change, since TempDir itself asks system_temp_dir for its parent.
  TempDir scratch("paths-test-");
  const auto usable = scratch.path() / "usable";
  const auto read_only = scratch.path() / "read-only";
  std::filesystem::create_directory(usable);
  std::filesystem::create_directory(read_only);
  // Root passes the access check even on a 0500 directory, so under root TEMP names a path that
  // was not created instead.
  chmod(read_only.c_str(), 0500);
  set("TMPDIR", (scratch.path() / "missing").string());
  set("TEMP", geteuid() == 0 ? (scratch.path() / "file").string() : read_only.string());
  set("TMP", usable.string());
  EXPECT_EQ(system_temp_dir(), usable);
  chmod(read_only.c_str(), 0700);
}

TEST_F(SystemTempDir, FallsBackToTmp) {
  set("TMPDIR", "");
  set("TEMP", "/nonexistent-dir");
  set("TMP", "/nonexistent-dir");
  // The empty TMPDIR is skipped and the other two fail stat, so the first default is reached; this
  // needs a usable /tmp on the machine.
  EXPECT_EQ(system_temp_dir(), "/tmp");
}

using LargeTempDir = EnvFixture;

// A directory the user named is taken as named, even one held in memory:
// the user knows the machine.
TEST_F(LargeTempDir, FollowsTheDirectoryTheUserNamed) {
  struct statfs info {};
  if (statfs("/dev/shm", &info) != 0 || info.f_type != TMPFS_MAGIC)
    GTEST_SKIP() << "no tmpfs at /dev/shm";
  set("TMPDIR", "");
  set("TEMP", "/nonexistent-dir");
  set("TMP", "/dev/shm");
  // /dev/shm is not among the defaults, so only the loop over the chosen directories, which does
  // not ask held_in_memory, can return it.
  EXPECT_EQ(large_temp_dir(), "/dev/shm");
}

using HomeDir = EnvFixture;

TEST_F(HomeDir, ComesFromHome) {
  set("HOME", "/some/home");
  // The directory need not exist: home_dir returns HOME without looking at the disk.
  EXPECT_EQ(home_dir(), "/some/home");
}

}  // namespace
}  // namespace vorlen
