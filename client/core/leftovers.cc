#include "core/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/file_handle.h"
#include "core/file_tree.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::vector<std::string> names_with_prefix(DIR* dir, std::string_view prefix) {
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() > prefix.size() && name.starts_with(prefix)) names.emplace_back(name);
  }
  return names;
}

// Removes `name` in `dir_fd` when it is an unmarked leftover of this user.
void remove_if_unused(int dir_fd, const std::string& name, mode_t kind, const fs::path& shown) {
  struct stat seen {};
  if (fstatat(dir_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return;
  if ((seen.st_mode & S_IFMT) != kind || seen.st_uid != geteuid()) return;
  // O_NOFOLLOW and O_NONBLOCK: whatever took the name since it was looked
  // at, a link is not followed and a FIFO does not block the open.
  FileHandle entry(openat(dir_fd, name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                              (kind == S_IFDIR ? O_DIRECTORY : 0)));
  struct stat opened {};
  if (entry.get() < 0 || fstat(entry.get(), &opened) != 0 || !same_file(seen, opened)) return;
  // Taken: its process still runs. A file system without flock gives no
  // answer either way, and then nothing is removed.
  if (flock(entry.get(), LOCK_EX | LOCK_NB) != 0) return;
  // Held from here on, so its creator cannot mark it in use meanwhile.
  struct stat now {};
  if (fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, opened))
    return;
  try {
    remove_tree_at(dir_fd, name, shown);
  } catch (const Failure&) {
    // Left for a later run.
  }
}

}  // namespace

bool mark_in_use(int fd, const fs::path& path) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Another run's cleanup holds it and is removing it.
    if (errno == EWOULDBLOCK) return false;
    // No flock here: unmarked, but no cleanup can take it either.
    return true;
  }
  // The cleanup may have come and gone between the creation and the mark.
  struct stat opened {}, named {};
  return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 && same_file(opened, named);
}

void remove_unused(const fs::path& dir, std::string_view prefix, mode_t kind) {
  std::unique_ptr<DIR, DirCloser> stream(opendir(dir.c_str()));
  if (!stream) return;  // nothing to tidy where nothing can be listed
  const int dir_fd = dirfd(stream.get());
  for (const std::string& name : names_with_prefix(stream.get(), prefix))
    remove_if_unused(dir_fd, name, kind, dir / name);
}

}  // namespace vorlen
