#include "core/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/activity.h"
#include "core/defaults.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "core/free_space.h"
#include "core/interrupt.h"
#include "core/mount_place.h"
#include "core/newer_calls.h"
#include "core/paths.h"
#include "core/write_all.h"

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

int open_directory(const fs::path& p) {
  int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_path_error("cannot open", p.string(), errno);
  return fd;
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

constexpr char COPY_STAGE[] = "Copying across file systems\u2026";

// Grants the owner the `wanted` permission bits on the entry `name` of
// `dir_fd` for as long as it lives, when its `mode` lacks them, and puts
// the mode back after. A tree being moved is the process's own, but its
// modes came from an archive: a directory of mode 0000 or 0500 must still
// be read to be copied, and the copy takes the mode as it was.
class OwnerAccess {
 public:
  OwnerAccess(int dir_fd, const std::string& name, mode_t mode, mode_t wanted, const fs::path& shown)
      : dir_fd_(dir_fd), name_(name), mode_(mode & 07777) {
    if ((mode_ & wanted) == wanted || geteuid() == 0) return;
    if (fchmodat(dir_fd_, name_.c_str(), mode_ | wanted, AT_SYMLINK_NOFOLLOW) != 0)
      throw_path_error("cannot set mode of", shown.string(), errno);
    lifted_ = true;
  }
  ~OwnerAccess() noexcept {
    // A mode that cannot be put back leaves nothing to do here; the result
    // is tested only because fortified builds insist on it.
    if (lifted_ && fchmodat(dir_fd_, name_.c_str(), mode_, AT_SYMLINK_NOFOLLOW) != 0) {
    }
  }
  OwnerAccess(const OwnerAccess&) = delete;
  OwnerAccess& operator=(const OwnerAccess&) = delete;

 private:
  int dir_fd_;
  std::string name_;
  mode_t mode_;
  bool lifted_ = false;
};

// What a tree holds: the bytes of its regular files, each hard-linked file
// counted once, and the number of its entries.
struct TreeSize {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
  std::map<std::pair<dev_t, ino_t>, bool> linked_seen;
};

void measure_entry_at(int dir_fd, const std::string& name, const fs::path& shown, TreeSize& size) {
  throw_if_interrupted();
  struct stat st {};
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw_path_error("cannot read", shown.string(), errno);
  ++size.entries;
  if (S_ISREG(st.st_mode)) {
    if (st.st_nlink > 1 && !size.linked_seen.try_emplace({st.st_dev, st.st_ino}, true).second) return;
    size.bytes += static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    OwnerAccess access(dir_fd, name, st.st_mode, S_IRUSR | S_IXUSR, shown);
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_path_error("cannot open", shown.string(), errno);
    DirStream dir = stream_of(fd, shown);
    for (const std::string& child : names_in(dir.get(), shown))
      measure_entry_at(dirfd(dir.get()), child, shown / child, size);
  }
}

// What one copy of a tree carries along: the first copy made of each
// multiply linked file (by device and inode), the buffer for contents, and
// the bytes copied so far of the total, for the progress display.
struct CopyState {
  std::map<std::pair<dev_t, ino_t>, fs::path> copied;
  std::vector<char> buffer = std::vector<char>(CHUNK_SIZE);
  std::uint64_t copied_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// Copies the data of `in` to the new file `out` of `size` bytes, region by
// region as SEEK_DATA and SEEK_HOLE tell them: a hole stays a hole, so a
// sparse file takes no more room than it did.
void copy_bytes(int in, int out, std::uint64_t size, const fs::path& from, const fs::path& to,
                CopyState& state) {
  off_t offset = 0;
  const off_t end = static_cast<off_t>(size);
  while (offset < end) {
    throw_if_interrupted();
    off_t data = lseek(in, offset, SEEK_DATA);
    off_t hole = end;
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      // A file system that cannot tell: everything is data.
      if (errno != EINVAL && errno != EOPNOTSUPP) throw_path_error("cannot read", from.string(), errno);
      data = offset;
    } else {
      hole = lseek(in, data, SEEK_HOLE);
      if (hole < 0) throw_path_error("cannot read", from.string(), errno);
    }
    state.copied_bytes += static_cast<std::uint64_t>(data - offset);
    if (lseek(in, data, SEEK_SET) < 0) throw_path_error("cannot read", from.string(), errno);
    if (lseek(out, data, SEEK_SET) < 0) throw_path_error("cannot write", to.string(), errno);
    offset = data;
    while (offset < hole) {
      throw_if_interrupted();
      const std::size_t want =
          static_cast<std::size_t>(std::min<off_t>(hole - offset, static_cast<off_t>(state.buffer.size())));
      const ssize_t got = read(in, state.buffer.data(), want);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        throw_path_error("cannot read", from.string(), errno);
      }
      if (int error = write_all(out, state.buffer.data(), static_cast<std::size_t>(got)); error != 0)
        throw_path_error("cannot write", to.string(), error);
      offset += got;
      state.copied_bytes += static_cast<std::uint64_t>(got);
      report_activity(COPY_STAGE, state.copied_bytes, state.total_bytes);
    }
    if (offset < hole) break;  // the file ended early
  }
  if (offset < end) state.copied_bytes += static_cast<std::uint64_t>(end - offset);
  // A last hole is no region of data: the size says it.
  if (ftruncate(out, end) != 0) throw_path_error("cannot write", to.string(), errno);
}

// Gives the copy `name` in `dir_fd` (open as `fd`, or -1 for a link) the
// owner and group of the original, as a rename would keep them. Only root
// may; anyone else's copy is theirs.
void copy_owner(int fd, int dir_fd, const std::string& name, const struct stat& st, const fs::path& to) {
  if (geteuid() != 0) return;
  const int status = fd >= 0 ? fchown(fd, st.st_uid, st.st_gid)
                             : fchownat(dir_fd, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
  if (status != 0) throw_path_error("cannot set owner of", to.string(), errno);
}

std::string read_link_at(int dir_fd, const std::string& name, const fs::path& from) {
  std::vector<char> target(256);
  for (;;) {
    const ssize_t length = readlinkat(dir_fd, name.c_str(), target.data(), target.size());
    if (length < 0) throw_path_error("cannot read link", from.string(), errno);
    if (static_cast<std::size_t>(length) < target.size())
      return std::string(target.data(), static_cast<std::size_t>(length));
    target.resize(target.size() * 2);
  }
}

// Copies the entry `name` of `src_dir` to `dst_name` in `dst_dir` and, for a
// directory, everything below it, as a rename would leave it: links are
// recreated with their stored target; files hard-linked to each other
// (links too) stay one file; holes stay holes; owners stay (as root);
// directories get their owner, mode and times after their contents.
void copy_entry_at(int src_dir, const std::string& name, const fs::path& from, int dst_dir,
                   const std::string& dst_name, const fs::path& to, CopyState& state) {
  throw_if_interrupted();
  struct stat st {};
  if (fstatat(src_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw_path_error("cannot read", from.string(), errno);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  // A file of several names, a symbolic link included, is copied once;
  // its other names become links to the copy.
  if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && st.st_nlink > 1) {
    auto [first, is_new] = state.copied.try_emplace({st.st_dev, st.st_ino}, to);
    if (!is_new) {
      if (linkat(AT_FDCWD, first->second.c_str(), dst_dir, dst_name.c_str(), 0) != 0)
        throw_path_error("cannot link", to.string(), errno);
      return;
    }
  }
  if (S_ISLNK(st.st_mode)) {
    if (symlinkat(read_link_at(src_dir, name, from).c_str(), dst_dir, dst_name.c_str()) != 0)
      throw_path_error("cannot create link", to.string(), errno);
    copy_owner(-1, dst_dir, dst_name, st, to);
    if (utimensat(dst_dir, dst_name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      throw_path_error("cannot set times of", to.string(), errno);
  } else if (S_ISDIR(st.st_mode)) {
    if (mkdirat(dst_dir, dst_name.c_str(), 0700) != 0)
      throw_path_error("cannot create directory", to.string(), errno);
    OwnerAccess access(src_dir, name, st.st_mode, S_IRUSR | S_IXUSR, from);
    int src_fd = openat(src_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (src_fd < 0) throw_path_error("cannot open", from.string(), errno);
    DirStream source = stream_of(src_fd, from);
    FileHandle dst(openat(dst_dir, dst_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dst.get() < 0) throw_path_error("cannot open", to.string(), errno);
    for (const std::string& child : names_in(source.get(), from))
      copy_entry_at(dirfd(source.get()), child, from / child, dst.get(), child, to / child, state);
    copy_owner(dst.get(), -1, dst_name, st, to);
    if (fchmod(dst.get(), st.st_mode & 07777) != 0)
      throw_path_error("cannot set mode of", to.string(), errno);
    if (futimens(dst.get(), times) != 0) throw_path_error("cannot set times of", to.string(), errno);
  } else if (S_ISREG(st.st_mode)) {
    FileHandle in;
    {
      OwnerAccess access(src_dir, name, st.st_mode, S_IRUSR, from);
      in.reset(openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (in.get() < 0) throw_path_error("cannot read", from.string(), errno);
    FileHandle out(openat(dst_dir, dst_name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) throw_path_error("cannot create", to.string(), errno);
    copy_bytes(in.get(), out.get(), static_cast<std::uint64_t>(st.st_size), from, to, state);
    // The owner first: a change of owner clears the set-ID bits of the mode.
    copy_owner(out.get(), -1, dst_name, st, to);
    if (fchmod(out.get(), st.st_mode & 07777) != 0)
      throw_path_error("cannot set mode of", to.string(), errno);
    if (futimens(out.get(), times) != 0) throw_path_error("cannot set times of", to.string(), errno);
    // A write the file system accepted late fails here.
    if (!out.close()) throw_path_error("cannot write", to.string(), errno);
  }
  // Sockets, FIFOs and devices are not part of a bottle.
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

void move_tree(const fs::path& from, const fs::path& to, const fs::path& room_in) {
  if (rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) throw_path_error("cannot move", from.string(), errno);
  const auto [from_parent, from_name] = split(from);
  const auto [to_parent, to_name] = split(to);
  FileHandle from_dir(open_directory(from_parent));
  FileHandle to_dir(open_directory(to_parent));
  struct stat st {};
  if (fstatat(to_dir.get(), to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    throw_path_error("cannot move", from.string(), EEXIST);
  // The copy's size is known before it starts: a tree that cannot fit
  // fails at once, before a byte is written.
  TreeSize size;
  measure_entry_at(from_dir.get(), from_name, from, size);
  require_space(room_in.empty() ? to_parent : room_in, size.bytes + size.entries * SPACE_PER_ENTRY,
                "the copy");
  // A half-made copy must not stay behind.
  TreeGuard partial;
  partial.arm(to);
  CopyState state;
  state.total_bytes = size.bytes;
  report_activity(COPY_STAGE, 0, state.total_bytes);
  copy_entry_at(from_dir.get(), from_name, from, to_dir.get(), to_name, to, state);
  partial.release();
  end_activity();
  remove_tree(from);
}

}  // namespace vorlen
