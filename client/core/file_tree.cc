#include "core/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <optional>
#include <memory>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/file_handle.h"
#include "core/newer_calls.h"
#include "core/paths.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// The parent directory of `p` and the last component, for the *at calls.
std::pair<fs::path, std::string> split(const fs::path& p) {
  fs::path whole = p.has_filename() ? p : p.parent_path();
  fs::path parent = whole.parent_path();
  return {parent.empty() ? fs::path(".") : parent, whole.filename().string()};
}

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

DirStream stream_of(int fd, const fs::path& shown) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    close(fd);
    throw_path_error("cannot list", shown.string(), error);
  }
  return DirStream(dir);
}

// The names in an open directory, "." and ".." left out. Read whole before
// anything is changed, so removals and additions do not disturb the listing.
std::vector<std::string> names_in(DIR* dir, const fs::path& shown) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (errno != 0) throw_path_error("cannot list", shown.string(), errno);
  return names;
}

// Where an entry lies: its file system's device and, where statx gives it,
// its mount (a bind mount of a folder of the same file system has the
// device of that file system, but a mount of its own).
struct Place {
  mode_t mode = 0;
  dev_t dev = 0;
  std::optional<std::uint64_t> mount;
};

// The place of `name` in `dir_fd` (of `dir_fd` itself when `name` is empty),
// never following a link; nullopt when nothing has that name any more.
std::optional<Place> place_of(int dir_fd, const std::string& name, const fs::path& shown) {
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
  struct statx stx {};
  if (statx(dir_fd, name.c_str(), flags, STATX_TYPE | STATX_MODE | STATX_MNT_ID, &stx) == 0) {
    Place place{stx.stx_mode, makedev(stx.stx_dev_major, stx.stx_dev_minor), std::nullopt};
    if ((stx.stx_mask & STATX_MNT_ID) != 0) place.mount = stx.stx_mnt_id;
    return place;
  }
  if (errno == ENOENT) return std::nullopt;
  // A system or a policy without statx: the device alone tells file
  // systems apart.
  if (!call_refused(errno) && errno != EINVAL) throw_path_error("cannot remove", shown.string(), errno);
  struct stat st {};
  if (fstatat(dir_fd, name.c_str(), &st, flags & ~AT_NO_AUTOMOUNT) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_path_error("cannot remove", shown.string(), errno);
  }
  return Place{st.st_mode, st.st_dev, std::nullopt};
}

// A removal stays on the file system of the tree's root and never enters
// a mount: what lies on another is left in place, and listed.
struct RemovalScope {
  Place root;
  std::vector<fs::path> left;

  bool elsewhere(const Place& place) const {
    return place.dev != root.dev || (place.mount && root.mount && *place.mount != *root.mount);
  }
};

// Removes the entry `name` of `dir_fd` and what lies below it; false when
// something on another file system was left there, so it stays too.
bool remove_entry_at(int dir_fd, const std::string& name, const fs::path& shown, RemovalScope& scope) {
  const std::optional<Place> place = place_of(dir_fd, name, shown);
  if (!place) return true;
  if (scope.elsewhere(*place)) {
    scope.left.push_back(shown);
    return false;
  }
  if (S_ISDIR(place->mode)) {
    int fd = open_directory_at(dir_fd, name, shown);
    if (fd >= 0) {
      DirStream dir = stream_of(fd, shown);
      // A mount made on the name since it was looked at is not entered.
      const std::optional<Place> opened = place_of(dirfd(dir.get()), "", shown);
      if (!opened || scope.elsewhere(*opened)) {
        scope.left.push_back(shown);
        return false;
      }
      bool whole = true;
      for (const std::string& child : names_in(dir.get(), shown))
        whole = remove_entry_at(dirfd(dir.get()), child, shown / child, scope) && whole;
      if (!whole) return false;
      if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
      // Something else was put in the directory's place while it was
      // emptied: that entry goes, never what it may point to.
      if (errno != ENOTDIR) throw_path_error("cannot remove", shown.string(), errno);
    }
  }
  if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
    throw_path_error("cannot remove", shown.string(), errno);
  return true;
}

// Removes `name` in `dir_fd` as a tree of its own; fails naming what was
// left for lying on another file system, once all else is gone.
void remove_tree_below(int dir_fd, const std::string& name, const fs::path& shown) {
  const std::optional<Place> root = place_of(dir_fd, name, shown);
  if (!root) return;
  RemovalScope scope{*root, {}};
  remove_entry_at(dir_fd, name, shown, scope);
  if (scope.left.empty()) return;
  std::string names;
  for (const fs::path& left : scope.left) names += (names.empty() ? "'" : ", '") + left.string() + "'";
  throw Failure("cannot remove " + names + ": another file system is mounted there; it is left as it is");
}

}  // namespace

bool is_real_directory(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void remove_tree(const fs::path& p) {
  const auto [parent, name] = split(p);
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

TreeGuard::~TreeGuard() noexcept {
  if (path_.empty()) return;
  try {
    remove_tree(path_);
  } catch (...) {
  }
}

}  // namespace vorlen
