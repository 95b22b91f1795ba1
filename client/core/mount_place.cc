#include "core/mount_place.h"
#include "core/mount_place_testing.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <vector>

#include "core/errors.h"
#include "core/newer_calls.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> statx_withheld{false};
std::atomic<bool> file_handle_withheld{false};
std::atomic<bool> mountinfo_withheld{false};
// Set once a kernel has refused HANDLE_FID, so it is not asked again.
std::atomic<bool> handle_fid_refused{false};

// AT_HANDLE_FID of Linux 6.5, which the C library's headers may not name
// yet: a handle that only identifies the file, which file systems that
// cannot open a file by handle give too.
constexpr int HANDLE_FID = 0x200;

// The inode number of every btrfs subvolume's root directory.
constexpr ino_t BTRFS_SUBVOLUME_ROOT = 256;

// The mount ID by name_to_handle_at, which gives it on every kernel since
// 2.6.39. It fills the ID in even when the handle does not fit, so no room
// is given for one (EOVERFLOW). Kernels before 6.5 refuse HANDLE_FID with
// EINVAL, and the call is made again without it. A file system without
// handles (EOPNOTSUPP), or a policy refusing the call, leaves no ID.
std::optional<std::uint64_t> mount_id_by_handle(int dir_fd, const std::string& name) {
  if (file_handle_withheld.load()) return std::nullopt;
  const int empty = name.empty() ? AT_EMPTY_PATH : 0;
  for (const int fid : {HANDLE_FID, 0}) {
    if (fid != 0 && handle_fid_refused.load()) continue;
    file_handle handle{};
    handle.handle_bytes = 0;
    int mount_id = -1;
    if ((name_to_handle_at(dir_fd, name.c_str(), &handle, &mount_id, empty | fid) == 0 ||
         errno == EOVERFLOW) &&
        mount_id >= 0)
      return static_cast<std::uint64_t>(mount_id);
    if (errno != EINVAL || fid == 0) break;
    handle_fid_refused.store(true);
  }
  return std::nullopt;
}

// One field of a mountinfo line with the kernel's octal escapes undone:
// a space, tab, newline and backslash in a path are written "\ooo".
std::string unescaped(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const bool escape = field[i] == '\\' && i + 3 < field.size() &&
                        field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' &&
                        field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7';
    if (!escape) {
      text += field[i];
      continue;
    }
    text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
    i += 3;
  }
  return text;
}

}  // namespace

std::optional<Place> place_of(int dir_fd, const std::string& name, const fs::path& shown,
                              const std::string& what) {
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
  std::optional<Place> place;
  struct statx stx {};
  const int status = statx_withheld.load()
                         ? (errno = ENOSYS, -1)
                         : statx(dir_fd, name.c_str(), flags,
                                 STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID, &stx);
  if (status == 0) {
    place = Place{stx.stx_mode, makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino, std::nullopt};
    // Kernels before 5.8 leave the bit out of the mask.
    if ((stx.stx_mask & STATX_MNT_ID) != 0) place->mount = stx.stx_mnt_id;
  } else {
    if (errno == ENOENT) return std::nullopt;
    // A system or a policy without statx: fstatat gives all but the mount.
    if (!call_refused(errno)) throw_path_error(what, shown, errno);
    struct stat st {};
    if (fstatat(dir_fd, name.c_str(), &st, flags & ~AT_NO_AUTOMOUNT) != 0) {
      if (errno == ENOENT) return std::nullopt;
      throw_path_error(what, shown, errno);
    }
    place = Place{st.st_mode, st.st_dev, st.st_ino, std::nullopt};
  }
  if (!place->mount) place->mount = mount_id_by_handle(dir_fd, name);
  return place;
}

std::set<std::string> mount_points_in(std::string_view mountinfo) {
  // Each line: ID, parent ID, major:minor, root, mount point, then options.
  std::set<std::string> points;
  while (!mountinfo.empty()) {
    const std::size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);
    for (int field = 0; field < 4 && !line.empty(); ++field) {
      const std::size_t space = line.find(' ');
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    const std::string_view point = line.substr(0, line.find(' '));
    if (!point.empty()) points.insert(unescaped(point));
  }
  return points;
}

std::optional<std::set<std::string>> read_mount_points() {
  if (mountinfo_withheld.load()) return std::nullopt;
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return std::nullopt;
  // Read line by line: the file is made as it is read, and its size is not known before.
  std::string text;
  for (std::string line; std::getline(in, line);) text += line + '\n';
  if (in.bad()) return std::nullopt;
  return mount_points_in(text);
}

std::optional<fs::path> path_of_directory(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> target(256);
  for (;;) {
    const ssize_t length = readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      const std::string path(target.data(), static_cast<std::size_t>(length));
      // Anything but an absolute path names no mount point.
      if (path.empty() || path[0] != '/') return std::nullopt;
      return fs::path(path);
    }
    target.resize(target.size() * 2);
  }
}

bool is_btrfs_subvolume(int fd, const Place& place) {
  if (place.ino != BTRFS_SUBVOLUME_ROOT || !S_ISDIR(place.mode)) return false;
  struct statfs sfs {};
  return fstatfs(fd, &sfs) == 0 && static_cast<unsigned long>(sfs.f_type) == BTRFS_SUPER_MAGIC;
}

// Declared only beside the tests: the program itself never withholds a way.
void withhold_mount_way_for_testing(MountWay way, bool withheld) {
  switch (way) {
    case MountWay::statx:
      statx_withheld.store(withheld);
      break;
    case MountWay::file_handle:
      file_handle_withheld.store(withheld);
      break;
    case MountWay::mountinfo:
      mountinfo_withheld.store(withheld);
      break;
  }
}

}  // namespace vorlen
