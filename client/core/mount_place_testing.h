// Test-only: the switch that makes the program look for mounts as on a
// system that lacks some of the ways to find them, and a scope in which it
// does.
#pragma once

#include <utility>
#include <vector>

#include "core/mount_place.h"

namespace vorlen {

// The ways to tell a mount: statx's mount ID (Linux 5.8), the one
// name_to_handle_at gives (Linux 2.6.39), and /proc/self/mountinfo.
enum class MountWay { statx, file_handle, mountinfo };

// Makes `way` fail as on a system without it (statx and name_to_handle_at
// refused with ENOSYS, mountinfo unreadable); false gives it back.
void withhold_mount_way_for_testing(MountWay way, bool withheld);

}  // namespace vorlen

namespace vorlen::testing {

// Withholds `ways` until the scope ends.
class WithheldMountWays {
 public:
  explicit WithheldMountWays(std::vector<MountWay> ways) : ways_(std::move(ways)) {
    for (MountWay way : ways_) withhold_mount_way_for_testing(way, true);
  }
  ~WithheldMountWays() {
    for (MountWay way : ways_) withhold_mount_way_for_testing(way, false);
  }
  WithheldMountWays(const WithheldMountWays&) = delete;
  WithheldMountWays& operator=(const WithheldMountWays&) = delete;

 private:
  std::vector<MountWay> ways_;
};

}  // namespace vorlen::testing
