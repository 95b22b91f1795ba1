// Whole directory trees: removal, never following a link. Copying and
// moving them lives in tree_copy.h.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>

namespace vorlen {

// True when `p` is a directory itself, not a link to one.
bool is_real_directory(const std::filesystem::path& p);

// Removes `p` and everything below it through directory descriptors, making
// directories writable first so read-only trees go too. Links are removed,
// never followed, even one swapped in for a directory while the removal
// runs. It stays on the file system of `p` (`rm --one-file-system`): a
// mount below `p` is never entered nor removed, and once all else is gone
// the failure names it. A missing `p` is no error; any other failure is
// raised. Signals do not stop it: it is the cleanup that runs after one.
void remove_tree(const std::filesystem::path& p);

// remove_tree for the entry `name` of the open directory `dir_fd` (`shown`
// in failures).
void remove_tree_at(int dir_fd, const std::string& name, const std::filesystem::path& shown);

// Renames the directory `from` to `to` below another parent, as
// renameat2 with `flags` (0 or RENAME_NOREPLACE, checked by a look first
// where the flag is refused) would; -1 and errno on failure. A directory
// changing parents needs write permission on itself (its ".." changes),
// which a bottle packed with mode 0555 lacks: it gets owner-write for the
// rename and its own mode back after.
int rename_directory_across(const std::filesystem::path& from, const std::filesystem::path& to,
                            unsigned flags);

// Removes the tree at the armed path when it goes out of scope, unless
// released first: for trees that only a finished step may keep.
class TreeGuard {
 public:
  TreeGuard() = default;
  ~TreeGuard() noexcept;
  TreeGuard(const TreeGuard&) = delete;
  TreeGuard& operator=(const TreeGuard&) = delete;
  // Takes charge of the tree at `path`.
  void arm(std::filesystem::path path) { path_ = std::move(path); }
  // Keeps the tree after all.
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vorlen
