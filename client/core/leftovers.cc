#include "core/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/file_handle.h"
#include "core/file_tree.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SCRATCH_PREFIX = ".vorlen-";
constexpr std::size_t SCRATCH_TOKEN_DIGITS = 10;

struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::vector<std::string> names_in(DIR* dir) {
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

bool has_prefix(std::string_view name, std::string_view prefix) {
  return name.size() > prefix.size() && name.starts_with(prefix);
}

// Unlinks the names among `names` that `other_name` accepts and that are
// this user's links to the file `marked`. The file was looked at under
// its lock, so no running process still uses it.
void remove_other_names(int dir_fd, const std::vector<std::string>& names, const struct stat& marked,
                        bool (*other_name)(std::string_view)) {
  for (const std::string& name : names) {
    if (!other_name(name)) continue;
    struct stat st {};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && same_file(st, marked) && st.st_uid == geteuid())
      unlinkat(dir_fd, name.c_str(), 0);
  }
}

// Removes `name` in `dir_fd` when it is an unmarked leftover of this user;
// `names` is the whole listing, for the other names of a file.
void remove_if_unused(int dir_fd, const std::string& name, mode_t kind, const fs::path& shown,
                      const std::vector<std::string>& names, bool (*other_name)(std::string_view)) {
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
  // Its other names first: should this run end here, the marked name is
  // still there to find them by.
  if (kind == S_IFREG && other_name != nullptr && now.st_nlink > 1)
    remove_other_names(dir_fd, names, opened, other_name);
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

void remove_unused(const fs::path& dir, std::string_view prefix, mode_t kind,
                   bool (*other_name)(std::string_view)) {
  std::unique_ptr<DIR, DirCloser> stream(opendir(dir.c_str()));
  if (!stream) return;  // nothing to tidy where nothing can be listed
  const int dir_fd = dirfd(stream.get());
  const std::vector<std::string> names = names_in(stream.get());
  for (const std::string& name : names)
    if (has_prefix(name, prefix)) remove_if_unused(dir_fd, name, kind, dir / name, names, other_name);
}

std::string scratch_tree_name(std::uint32_t token, const std::string& role) {
  std::string digits = std::to_string(token);
  digits.insert(0, SCRATCH_TOKEN_DIGITS - std::min(digits.size(), SCRATCH_TOKEN_DIGITS), '0');
  return std::string(SCRATCH_PREFIX) + digits + "-" + role;
}

bool is_scratch_tree_name(std::string_view name) {
  if (name.size() != SCRATCH_PREFIX.size() + SCRATCH_TOKEN_DIGITS + 4 || !name.starts_with(SCRATCH_PREFIX))
    return false;
  const std::string_view digits = name.substr(SCRATCH_PREFIX.size(), SCRATCH_TOKEN_DIGITS);
  const std::string_view role = name.substr(SCRATCH_PREFIX.size() + SCRATCH_TOKEN_DIGITS);
  if (role != "-new" && role != "-old") return false;
  long long token = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    token = token * 10 + (c - '0');
  }
  return token > 0 && token <= INT_MAX;
}

void remove_abandoned_scratch_trees(const fs::path& dir) {
  std::unique_ptr<DIR, DirCloser> stream(opendir(dir.c_str()));
  if (!stream) return;  // nothing to tidy where nothing can be listed
  const int dir_fd = dirfd(stream.get());
  const std::vector<std::string> names = names_in(stream.get());
  for (const std::string& name : names) {
    if (!is_scratch_tree_name(name)) continue;
    // Both trees of one token: the install ended between setting the old
    // bottle aside and renaming the new one in, so the old tree is the
    // only copy of a bottle. Those stay for the user to recover.
    std::string partner = name;
    partner.replace(partner.size() - 3, 3, name.ends_with("new") ? "old" : "new");
    if (std::find(names.begin(), names.end(), partner) != names.end()) continue;
    remove_if_unused(dir_fd, name, S_IFDIR, dir / name, names, nullptr);
  }
}

}  // namespace vorlen
