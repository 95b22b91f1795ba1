#include "core/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/file_handle.h"
#include "core/file_tree.h"
#include "core/newer_calls.h"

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

// Whose leftovers a cleanup may take.
enum class Owners { this_user, anyone };

// Opens `name` in `dir_fd` into `entry` (its status in `opened`) when it is
// of the type `kind`, owned as `owners` allow, and marked in use by no
// process, and takes the mark. False when it is in use, gone, of another
// kind or owner, or cannot be opened or locked.
bool take_unused(int dir_fd, const std::string& name, mode_t kind, Owners owners, FileHandle& entry,
                 struct stat& opened) {
  struct stat seen {};
  if (fstatat(dir_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if ((seen.st_mode & S_IFMT) != kind) return false;
  if (owners == Owners::this_user && seen.st_uid != geteuid()) return false;
  // O_NOFOLLOW and O_NONBLOCK: whatever took the name since it was looked
  // at, a link is not followed and a FIFO does not block the open.
  entry.reset(openat(dir_fd, name.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (kind == S_IFDIR ? O_DIRECTORY : 0)));
  if (entry.get() < 0 || fstat(entry.get(), &opened) != 0 || !same_file(seen, opened)) return false;
  // Taken: its process still runs. A file system without flock gives no
  // answer either way, and then nothing is taken.
  if (flock(entry.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Held from here on, so its creator cannot mark it in use meanwhile.
  struct stat now {};
  if (fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, opened))
    return false;
  opened = now;
  return true;
}

// Removes `name` in `dir_fd` when it is an unmarked leftover of an owner
// `owners` allow; `names` is the whole listing, for the other names of a
// file.
void remove_if_unused(int dir_fd, const std::string& name, mode_t kind, Owners owners,
                      const fs::path& shown, const std::vector<std::string>& names,
                      bool (*other_name)(std::string_view)) {
  FileHandle entry;
  struct stat opened {};
  if (!take_unused(dir_fd, name, kind, owners, entry, opened)) return;
  // Its other names first: should this run end here, the marked name is
  // still there to find them by.
  if (kind == S_IFREG && other_name != nullptr && opened.st_nlink > 1)
    remove_other_names(dir_fd, names, opened, other_name);
  try {
    remove_tree_at(dir_fd, name, shown);
  } catch (const Failure&) {
    // Left for a later run.
  }
}

// Whether the partner of the scratch tree `name` (its "old" tree for a
// "new" one and the other way round) is among `names`.
bool has_partner(const std::vector<std::string>& names, const std::string& name) {
  std::string partner = name;
  partner.replace(partner.size() - 3, 3, name.ends_with("new") ? "old" : "new");
  return std::find(names.begin(), names.end(), partner) != names.end();
}

// The one entry of the open directory `holder_fd` when it is a directory
// of a name a bottle may have; nothing otherwise.
std::optional<std::string> only_bottle_in(int holder_fd) {
  std::unique_ptr<DIR, DirCloser> stream(fdopendir(dup(holder_fd)));
  if (!stream) return std::nullopt;
  const std::vector<std::string> inside = names_in(stream.get());
  if (inside.size() != 1 || is_scratch_tree_name(inside.front())) return std::nullopt;
  struct stat st {};
  if (fstatat(holder_fd, inside.front().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return std::nullopt;
  return inside.front();
}

// Renames the bottle that the unmarked "old" tree `name` in `dir` holds
// back to its own name, when nothing stands there, and removes the
// emptied tree; returns the bottle's name when it did.
std::optional<std::string> restore_if_unused(int dir_fd, const fs::path& dir, const std::string& name) {
  FileHandle holder;
  struct stat opened {};
  if (!take_unused(dir_fd, name, S_IFDIR, Owners::anyone, holder, opened)) return std::nullopt;
  const std::optional<std::string> bottle = only_bottle_in(holder.get());
  if (!bottle) return std::nullopt;  // an older version's tree, or one not yet filled
  // Something at the bottle's name (another install's, the user's): the
  // pair stays for the user to sort out.
  if (rename_directory_across(dir / name / *bottle, dir / *bottle, RENAME_NOREPLACE) != 0)
    return std::nullopt;
  unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  // The bottle's name back is on disk before anything else happens here.
  fsync(dir_fd);
  return bottle;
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
    if (has_prefix(name, prefix))
      remove_if_unused(dir_fd, name, kind, Owners::this_user, dir / name, names, other_name);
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
    // only copy of a bottle. Those stay: restore_set_aside_bottles puts
    // the bottle back where its name is free, and the user sorts out the
    // rest.
    if (has_partner(names, name)) continue;
    // Anyone's: a root install gives the bottle it stages the owner the
    // archive names, and the Bottles directory is its user's own. The
    // ownership rule is for directories shared with other users.
    remove_if_unused(dir_fd, name, S_IFDIR, Owners::anyone, dir / name, names, nullptr);
  }
}

std::vector<std::string> restore_set_aside_bottles(const fs::path& dir) {
  std::vector<std::string> restored;
  std::unique_ptr<DIR, DirCloser> stream(opendir(dir.c_str()));
  if (!stream) return restored;  // nothing to put back where nothing can be listed
  const int dir_fd = dirfd(stream.get());
  const std::vector<std::string> names = names_in(stream.get());
  for (const std::string& name : names) {
    if (!is_scratch_tree_name(name) || !name.ends_with("-old") || !has_partner(names, name)) continue;
    if (std::optional<std::string> bottle = restore_if_unused(dir_fd, dir, name))
      restored.push_back(std::move(*bottle));
  }
  return restored;
}

}  // namespace vorlen
