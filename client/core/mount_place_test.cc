#include "core/mount_place.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vorlen {
namespace {

// The mount point is the fifth field of a line, whatever optional fields
// follow it, and the kernel writes a space, tab, newline or backslash in
// it as an octal escape.
TEST(MountPlace, MountPointsAreTheFifthFieldUnescaped) {
  struct Row {
    const char* name;
    std::string mountinfo;
    std::set<std::string> points;
  };
  const Row rows[] = {
      {"plain", "36 35 98:0 / /mnt/data rw,noatime - ext4 /dev/sda1 rw\n", {"/mnt/data"}},
      {"optional fields", "36 35 98:0 /saves /home/u/game rw shared:1 master:2 - ext4 /dev/sda1 rw\n",
       {"/home/u/game"}},
      {"space", "40 35 0:41 / /home/u/Shared\\040Saves rw - tmpfs tmpfs rw\n", {"/home/u/Shared Saves"}},
      {"tab, newline and backslash", "40 35 0:41 / /a\\011b\\012c\\134d rw - tmpfs tmpfs rw\n",
       {"/a\tb\nc\\d"}},
      {"several lines, the last unended",
       "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n41 22 0:42 / /tmp rw - tmpfs tmpfs rw",
       {"/", "/tmp"}},
      {"empty", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mount_points_in(row.mountinfo), row.points);
  }
}

}  // namespace
}  // namespace vorlen
