/*
 * Runs small lists of members through a TreeWriter into a temporary directory, then checks the
 * disk itself: modes, times, link targets, inodes and bytes. The lists go through write_tree,
 * which begins, fills and ends the members in order with one writer, finishes, and turns a Failure
 * into a message that is empty on success. A second directory beside the root stands for
 * everything outside the tree; links in the root lead there, and its files must come out
 * unchanged. Tests with several cases rebuild the root before each, so that no case sees what
 * another left.
 */
#include "install/tree_writer.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/file_tree_testing.h"
#include "core/newer_calls_testing.h"
#include "core/scoped_temp.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using testing::lstat_of;
using testing::names_in;
using testing::read_bytes;

// Lies well in the past, so a file whose time was not restored shows the current time and fails
// the comparison.
constexpr time_t STORED_TIME = 1500000000;

// One member and its data.
struct Item {
  std::string path;
  MemberKind kind = MemberKind::regular;
  std::string content = {};
  std::string link = {};
  mode_t perm = 0644;
  time_t mtime = STORED_TIME;
  // Declared after `content`, which its default reads. A test may set it above the content's
  // length to leave a hole at the end.
  std::uint64_t size = content.size();
};

// The length is taken before the move: initialisers run in order, so `content` has been moved from
// by the time `.size` is set.
Item regular(std::string path, std::string content, mode_t perm = 0644) {
  std::uint64_t size = content.size();
  return Item{.path = std::move(path), .content = std::move(content), .perm = perm, .size = size};
}
Item directory(std::string path, mode_t perm = 0755, time_t mtime = STORED_TIME) {
  return Item{.path = std::move(path), .kind = MemberKind::directory, .perm = perm, .mtime = mtime};
}
Item symbolic(std::string path, std::string target) {
  return Item{.path = std::move(path), .kind = MemberKind::symlink, .link = std::move(target), .perm = 0777};
}
Item hard(std::string path, std::string target) {
  return Item{.path = std::move(path), .kind = MemberKind::hardlink, .link = std::move(target)};
}

// The member only views the strings of `item`, which outlives all three calls. Owner and group are
// those of the running process, so the tests ask for no foreign owner even when run as root.
void write_item(TreeWriter& writer, const Item& item) {
  TreeMember member;
  member.path = item.path;
  member.kind = item.kind;
  member.link = item.link;
  member.name = item.path;
  member.perm = item.perm;
  member.mtime = {item.mtime, 0};
  member.uid = geteuid();
  member.gid = getegid();
  member.size = item.size;
  writer.begin_member(member);
  // With no content the file gets no data block at all, and end_member alone has to complete it.
  if (!item.content.empty()) writer.write_data(item.content.data(), item.content.size(), 0);
  writer.end_member();
}

// Writes `items` below `root`; the failure message, or "" on success.
std::string write_tree(const fs::path& root, const std::vector<Item>& items) {
  try {
    TreeWriter writer(root);
    for (const Item& item : items) write_item(writer, item);
    writer.finish();
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "";
}

class TreeWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(root);
    fs::create_directory(outside);
  }
  // Declared before the two paths, which are built from it in member order.
  TempDir work{"tree-writer-test-"};
  const fs::path root = work.path() / "root";
  const fs::path outside = work.path() / "outside";
};

// The writer's own defence, whatever the checks before it let through: no
// member lands through a link already on disk.
TEST_F(TreeWriterTest, NeverWritesThroughALinkOnDisk) {
  struct Row {
    const char* name;
    Item item;
  };
  const std::vector<Row> rows = {
      {"file below the link", regular("out/evil", "x")},
      {"file deeper below the link", regular("out/a/b/evil", "x")},
      {"directory below the link", directory("out/d")},
      {"link below the link", symbolic("out/l", "/")},
      {"hard link below the link", hard("out/h", "kept")},
      {"hard link to a file below the link", hard("h", "out/secret")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the link `out` itself, not the directory it leads to, so `outside` lasts from row to
    // row.
    fs::remove_all(root);
    fs::create_directory(root);
    fs::create_directory_symlink(outside, root / "out");
    std::ofstream(outside / "secret") << "s";
    std::ofstream(root / "kept") << "k";
    EXPECT_NE(write_tree(root, {row.item}), "");
    EXPECT_EQ(names_in(outside), std::set<std::string>{"secret"});
    // A hard link made to the file under any name would raise this count to 2, even where no
    // listing shows it.
    EXPECT_EQ(lstat_of(outside / "secret").st_nlink, 1u);
    EXPECT_EQ(names_in(root), (std::set<std::string>{"kept", "out"}));
  }
}

// A later member takes an earlier one's name as tar does: what stood there
// goes, a link is replaced and never followed, a full directory stays.
TEST_F(TreeWriterTest, ReplacesWhatStandsAtAName) {
  struct Row {
    const char* name;
    std::vector<Item> items;
    bool fails;
  };
  // In the rows that succeed, `f` ends up as "new": as its bytes, as its link target, or through
  // the hard link to `a`.
  const std::vector<Row> rows = {
      {"file over file", {regular("f", "old"), regular("f", "new")}, false},
      {"file over link", {symbolic("f", (outside / "victim").string()), regular("f", "new")}, false},
      {"link over file", {regular("f", "old"), symbolic("f", "new")}, false},
      {"hard link over file", {regular("a", "new"), regular("f", "old"), hard("f", "a")}, false},
      {"file over empty directory", {directory("f"), regular("f", "new")}, false},
      {"file over full directory", {directory("f"), regular("f/inside", "x"), regular("f", "new")}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root);
    fs::create_directory(root);
    std::ofstream(outside / "victim") << "victim";
    const std::string message = write_tree(root, row.items);
    EXPECT_EQ(message.empty(), !row.fails) << message;
    EXPECT_EQ(read_bytes(outside / "victim"), "victim");
    if (row.fails) continue;
    // The link's target "new" does not exist below the root, so the link is read rather than
    // opened.
    if (fs::is_symlink(root / "f")) {
      EXPECT_EQ(fs::read_symlink(root / "f"), "new");
    } else {
      EXPECT_EQ(read_bytes(root / "f"), "new");
    }
  }
}

TEST_F(TreeWriterTest, RestoresModesTimesAndImpliedDirectories) {
  Item sparse = regular("holes", "head");
  sparse.size = 4096;  // the rest is a hole that no data block covers
  // Both `top` and `top/inner` lack write permission for their owner, and adding a file moves a
  // directory's time. Their modes and times therefore hold only if applied after the contents. The
  // 0777 entries show that the umask takes nothing away.
  const std::vector<Item> items = {
      directory("top", 0555, 1400000000),
      directory("top/inner", 0500, 1300000000),
      regular("top/inner/file", "data", 0400),
      regular("implied/parents/file", "x", 0777),
      regular("sticky", "", 01755),
      regular("setuid", "", 06755),
      sparse,
      symbolic("link", "top"),
      directory("open", 0777, 1200000000),
  };
  ASSERT_EQ(write_tree(root, items), "");

  struct Row {
    const char* path;
    mode_t mode;
    time_t mtime;
  };
  // The set-ID member asks for 06755 and must come out as 0755, while the sticky bit of 01755
  // stays.
  const Row rows[] = {
      {"top", 0555, 1400000000},
      {"top/inner", 0500, 1300000000},
      {"top/inner/file", 0400, STORED_TIME},
      {"implied/parents/file", 0777, STORED_TIME},
      {"sticky", 01755, STORED_TIME},
      {"setuid", 0755, STORED_TIME},
      {"holes", 0644, STORED_TIME},
      {"open", 0777, 1200000000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const struct stat st = lstat_of(root / row.path);
    // The mask drops the file type but keeps the set-ID and sticky bits, so a set-ID bit left on
    // would show.
    EXPECT_EQ(st.st_mode & 07777, row.mode);
    EXPECT_EQ(st.st_mtime, row.mtime);
  }
  EXPECT_TRUE(fs::is_directory(root / "implied" / "parents"));
  // The 4 bytes of "head" and 4092 zeros make up the 4096 bytes declared.
  EXPECT_EQ(read_bytes(root / "holes"), "head" + std::string(4092, '\0'));
  // The link's own time: following it would give 1400000000, the time of `top`.
  EXPECT_EQ(lstat_of(root / "link").st_mtime, STORED_TIME);
  EXPECT_EQ(fs::read_symlink(root / "link"), "top");
}

// Where openat2 is refused (an older kernel, a container policy), the walk
// one component at a time writes the same tree and still never goes
// through a link.
TEST_F(TreeWriterTest, WalksWhereOpenat2IsRefused) {
  const std::vector<Item> items = {
      directory("a"),
      directory("a/b"),
      regular("x/y/file", "deep"),    // parents created by the walk
      regular("a/b/file", "again"),   // back to a directory closed meanwhile
      hard("x/linked", "a/b/file"),   // the target's directory opened on its own
  };
  for (int refusal : testing::REFUSALS) {
    SCOPED_TRACE(std::strerror(refusal));
    // In place before write_tree makes its writer, so the fallback is used from the first member
    // on.
    testing::RefusedCall refused(NewerCall::openat2, refusal);
    fs::remove_all(root);
    fs::create_directory(root);
    ASSERT_EQ(write_tree(root, items), "");
    EXPECT_EQ(read_bytes(root / "x/y/file"), "deep");
    EXPECT_EQ(read_bytes(root / "x/linked"), "again");
    // Equal inodes show one file under two names; a copy would pass the byte comparison above.
    EXPECT_EQ(lstat_of(root / "a/b/file").st_ino, lstat_of(root / "x/linked").st_ino);

    fs::remove_all(root);
    fs::create_directory(root);
    fs::create_directory_symlink(outside, root / "out");
    std::ofstream(outside / "secret") << "s";
    EXPECT_NE(write_tree(root, {regular("out/a/b/evil", "x")}), "");
    EXPECT_NE(write_tree(root, {hard("h", "out/secret")}), "");
    EXPECT_EQ(names_in(outside), std::set<std::string>{"secret"});
    // Neither a directory `a` nor a name `h` may be left behind by the two failed writes.
    EXPECT_EQ(names_in(root), std::set<std::string>{"out"});
  }
}

}  // namespace
}  // namespace vorlen
