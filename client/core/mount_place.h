// Where an entry lies: its file system's device and its mount, the mount
// found even where statx does not give its ID, and whether a directory is
// a btrfs subvolume (a device of its own, yet no mount).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vorlen {

// What an entry is and where it lies. `mount` is the ID of its mount where
// the system gives it: a bind mount of a folder of the same file system has
// that file system's device, but a mount of its own.
struct Place {
  mode_t mode = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  std::optional<std::uint64_t> mount;
};

// The place of `name` in `dir_fd` (of `dir_fd` itself when `name` is empty),
// never following a link nor triggering an automount: the mount ID from
// statx, else from name_to_handle_at. Nullopt when nothing has that name;
// other failures raise "{what} '{shown}': ...".
std::optional<Place> place_of(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                              const std::string& what);

// The mount points of a text in the form of /proc/self/mountinfo, with the
// kernel's escapes ("\040" for a space) undone.
std::set<std::string> mount_points_in(std::string_view mountinfo);

// The mount points this process sees, as absolute paths; nullopt when
// /proc/self/mountinfo cannot be read.
std::optional<std::set<std::string>> read_mount_points();

// The absolute path of the directory open at `fd`, in the form the mount
// points take; nullopt when /proc cannot tell it.
std::optional<std::filesystem::path> path_of_directory(int fd);

// True when the directory open at `fd`, whose place is `place`, is the
// root of a btrfs subvolume.
bool is_btrfs_subvolume(int fd, const Place& place);

}  // namespace vorlen
