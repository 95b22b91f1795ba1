#include "core/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <optional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/directory_listing.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "core/mount_place.h"
#include "core/newer_calls.h"
#include "core/paths.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

// Opens the directory `name` in `dir_fd` without following a link, making it
// readable, writable and searchable by its owner. Returns -1 when `name` is
// no longer a directory (it was replaced since it was looked at).
int open_directory_at(int dir_fd, const std::string& name, const fs::path& shown) {
  int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // An unreadable directory: open it up first. AT_SYMLINK_NOFOLLOW makes
    // the change refuse a link instead of changing what it points to.
    if (fchmodat(dir_fd, name.c_str(), S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0)
      throw_path_error("cannot set mode of", shown.string(), errno);
    fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return -1;
    throw_path_error("cannot open", shown.string(), errno);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || ((st.st_mode & S_IRWXU) != S_IRWXU &&
                              fchmod(fd, (st.st_mode | S_IRWXU) & 07777) != 0)) {
    int error = errno;
    close(fd);
    throw_path_error("cannot set mode of", shown.string(), error);
  }
  return fd;
}

// A removal stays on the file system of the tree's root and never enters
// a mount: what lies on another is left in place, and listed. A btrfs
// subvolume is no mount, though it has a device of its own: it is part of
// the tree, removed with the rest, as packing takes it with the rest.
struct RemovalScope {
  std::vector<fs::path> left;
  // Subvolumes emptied that the system would not delete (see below).
  std::vector<fs::path> subvolumes_left;
  // The mount points, read once and only when an entry's mount ID cannot
  // be had; nullopt when they cannot be read either.
  bool mount_points_read = false;
  std::optional<std::set<std::string>> mount_points;

  // True when `place`, found at the absolute path `where` in the directory
  // `parent`, is a mount of its own. Without mount IDs the mount points
  // tell it by path; without those, any change of device counts as a mount,
  // for a bind mount of another subvolume looks just like a subvolume.
  bool is_mount(const Place& place, const Place& parent, const std::optional<fs::path>& where) {
    if (place.mount && parent.mount) return *place.mount != *parent.mount;
    if (!mount_points_read) {
      mount_points = read_mount_points();
      mount_points_read = true;
    }
    if (mount_points && where) return mount_points->count(where->string()) != 0;
    return place.dev != parent.dev;
  }
};

// Removes the entry `name` of `dir_fd` and what lies below it; false when
// something on another file system was left there, so it stays too.
// `where` is its absolute path when known, and `parent` the place of
// `dir_fd`, or null for the tree's root, which is removed wherever it lies
// (and whose path is read once it is open).
bool remove_entry_at(int dir_fd, const std::string& name, const fs::path& shown,
                     const std::optional<fs::path>& where, const Place* parent, RemovalScope& scope) {
  const std::optional<Place> place = place_of(dir_fd, name, shown, "cannot remove");
  if (!place) return true;
  if (parent && scope.is_mount(*place, *parent, where)) {
    scope.left.push_back(shown);
    return false;
  }
  const Place& outer = parent ? *parent : *place;
  if (S_ISDIR(place->mode)) {
    int fd = open_directory_at(dir_fd, name, shown);
    if (fd >= 0) {
      DirStream dir = stream_of(fd, shown);
      // A mount made on the name since it was looked at is not entered. Of
      // the same mount, a directory of another device is entered only as a
      // btrfs subvolume.
      const std::optional<Place> opened = place_of(dirfd(dir.get()), "", shown, "cannot remove");
      const bool subvolume = opened && is_btrfs_subvolume(dirfd(dir.get()), *opened);
      if (!opened || (parent ? scope.is_mount(*opened, *parent, where)
                             : opened->mount && place->mount && *opened->mount != *place->mount) ||
          (opened->dev != outer.dev && !subvolume)) {
        scope.left.push_back(shown);
        return false;
      }
      // The root's own path is read from the open directory, whatever way
      // `shown` names it.
      const std::optional<fs::path> here = parent ? where : path_of_directory(dirfd(dir.get()));
      bool whole = true;
      for (const std::string& child : names_in(dir.get(), shown)) {
        const std::optional<fs::path> child_where =
            here ? std::optional<fs::path>(*here / child) : std::nullopt;
        whole =
            remove_entry_at(dirfd(dir.get()), child, shown / child, child_where, &*opened, scope) && whole;
      }
      if (!whole) return false;
      if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
      // Linux deletes an empty subvolume by rmdir since 4.18; before, it
      // answers EPERM, and so may a policy of the file system (the default
      // subvolume, one being sent). Its contents are gone; the failure says
      // what stayed.
      if (subvolume && errno == EPERM) {
        scope.subvolumes_left.push_back(shown);
        return false;
      }
      // Something else was put in the directory's place while it was
      // emptied: that entry goes, never what it may point to.
      if (errno != ENOTDIR) throw_path_error("cannot remove", shown.string(), errno);
    }
  } else if (place->dev != outer.dev) {
    // A file of another device (a file bind-mounted from another file
    // system where no mount ID tells it) is left like a mount.
    scope.left.push_back(shown);
    return false;
  }
  if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
    throw_path_error("cannot remove", shown.string(), errno);
  return true;
}

// The names in `paths`, quoted and joined by commas.
std::string quoted_names(const std::vector<fs::path>& paths) {
  std::string names;
  for (const fs::path& path : paths) names += (names.empty() ? "'" : ", '") + path.string() + "'";
  return names;
}

// Removes `name` in `dir_fd` as a tree of its own; fails naming what was
// left for lying on another file system, once all else is gone.
void remove_tree_below(int dir_fd, const std::string& name, const fs::path& shown) {
  RemovalScope scope;
  remove_entry_at(dir_fd, name, shown, std::nullopt, nullptr, scope);
  if (!scope.left.empty())
    throw Failure("cannot remove " + quoted_names(scope.left) +
                  ": another file system is mounted there; it is left as it is");
  if (!scope.subvolumes_left.empty())
    throw Failure("cannot remove " + quoted_names(scope.subvolumes_left) +
                  ": a btrfs subvolume, which this system does not let rmdir delete; "
                  "it is left empty");
}

}  // namespace

bool is_real_directory(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void remove_tree(const fs::path& p) {
  const auto [parent, name] = split_parent(p);
  FileHandle parent_fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0) {
    if (errno == ENOENT) return;
    throw_path_error("cannot remove", p.string(), errno);
  }
  remove_tree_below(parent_fd.get(), name, p);
}

void remove_tree_at(int dir_fd, const std::string& name, const fs::path& shown) {
  remove_tree_below(dir_fd, name, shown);
}

int rename_directory_across(const fs::path& from, const fs::path& to, unsigned flags) {
  const auto attempt = [&] {
    if (flags != 0) {
      if (rename_with_flags(from.c_str(), to.c_str(), flags) == 0) return 0;
      if (!call_refused(errno)) return -1;
      // Without the flag: a plain rename would replace an empty directory.
      struct stat st {};
      if (lstat(to.c_str(), &st) == 0) errno = EEXIST;
      if (errno != ENOENT) return -1;
    }
    return rename(from.c_str(), to.c_str());
  };
  if (attempt() == 0) return 0;
  struct stat st {};
  if (errno != EACCES || lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      (st.st_mode & S_IWUSR) != 0 || chmod(from.c_str(), (st.st_mode | S_IWUSR) & 07777) != 0) {
    errno = EACCES;
    return -1;
  }
  const int renamed = attempt();
  const int error = errno;
  chmod(renamed == 0 ? to.c_str() : from.c_str(), st.st_mode & 07777);
  errno = error;
  return renamed;
}

TreeGuard::~TreeGuard() noexcept {
  if (path_.empty()) return;
  try {
    remove_tree(path_);
  } catch (...) {
  }
}

}  // namespace vorlen
