#include "install/bottle_swap.h"
#include "install/bottle_swap_testing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <random>

#include "core/activity.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "core/file_tree.h"
#include "core/interrupt.h"
#include "core/leftovers.h"
#include "core/newer_calls.h"
#include "core/paths.h"
#include "core/tree_copy.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

std::atomic<void (*)(SwapStep)> swap_steps{nullptr};

// Tells a test's observer, if there is one, that the swap is at `step`.
void reach(SwapStep step) {
  if (void (*observer)(SwapStep) = swap_steps.load()) observer(step);
}

// A token for new scratch trees, drawn at random: a process ID would
// repeat across PID namespaces and once a process is gone.
std::uint32_t new_scratch_token() {
  static std::random_device source;
  return std::uniform_int_distribution<std::uint32_t>(1, INT_MAX)(source);
}

// Opens the directory `tree` and marks it in use for as long as the
// returned descriptor (-1 when it cannot be opened) stays open; best
// effort, as a tree that cannot be marked stays unmarked.
int hold_tree(const fs::path& tree) {
  const int held = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (held >= 0) flock(held, LOCK_EX | LOCK_NB);
  return held;
}

// An empty scratch directory in `parent`, created under a fresh name and
// marked in use: the place a bottle is moved or copied into before it
// gets its staged name, so that no other install's cleanup can take it on
// the way.
fs::path make_holder(const fs::path& parent, FileHandle& in_use, TreeGuard& guard) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path holder = parent / scratch_tree_name(new_scratch_token(), "new");
    if (mkdir(holder.c_str(), S_IRWXU) != 0) {
      if (errno == EEXIST) continue;
      throw_path_error("cannot create", display_path(holder), errno);
    }
    in_use.reset(open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (in_use.get() < 0) {
      if (errno == ENOENT) continue;
      throw_path_error("cannot open", display_path(holder), errno);
    }
    if (!mark_in_use(in_use.get(), holder)) continue;  // another cleanup took it
    guard.arm(holder);
    return holder;
  }
  throw Failure("cannot create a scratch directory in '" + display_path(parent) +
                "': taken away again and again");
}

// Renames `tree` to a scratch name of a fresh token in `parent`, one whose
// "old" name is free too; returns the new path.
fs::path rename_to_staged_name(const fs::path& tree, const fs::path& parent) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint32_t token = new_scratch_token();
    const fs::path staged = parent / scratch_tree_name(token, "new");
    if (bottle_exists(parent / scratch_tree_name(token, "old"))) continue;
    if (rename_with_flags(tree.c_str(), staged.c_str(), RENAME_NOREPLACE) == 0) return staged;
    if (errno == EEXIST || errno == ENOTEMPTY) continue;
    if (!call_refused(errno)) throw_path_error("cannot stage the bottle as", display_path(staged), errno);
    // Without the flag: a plain rename would replace an empty directory.
    if (bottle_exists(staged)) continue;
    if (rename(tree.c_str(), staged.c_str()) == 0) return staged;
    if (errno == EEXIST || errno == ENOTEMPTY) continue;
    throw_path_error("cannot stage the bottle as", display_path(staged), errno);
  }
  throw Failure("cannot stage the bottle in '" + display_path(parent) + "': no free scratch name");
}

// Moves the extracted bottle beside the bottles in `parent`, under a
// scratch name, and returns that path. The tree is marked in use (by
// `in_use`) before it gets the name, so that no other install's cleanup
// takes it for a leftover. Moving a directory to another parent needs
// write permission on it, which a bottle packed with mode 0555 lacks: it
// gets owner-write for the moves and its own mode back after them.
fs::path stage_bottle(const fs::path& source, const fs::path& parent, FileHandle& in_use,
                      TreeGuard& guard) {
  struct stat st {};
  if (lstat(source.c_str(), &st) != 0) throw_path_error("cannot read", source.string(), errno);
  const bool locked = (st.st_mode & S_IWUSR) == 0;
  if (locked && chmod(source.c_str(), (st.st_mode | S_IWUSR) & 07777) != 0)
    throw_path_error("cannot set mode of", source.string(), errno);
  FileHandle holder_in_use;  // closed after the holder's removal
  TreeGuard holder_guard;
  const fs::path holder = make_holder(parent, holder_in_use, holder_guard);
  const fs::path inside = holder / "bottle";
  move_tree(source, inside, parent);
  in_use.reset(hold_tree(inside));
  const fs::path staged = rename_to_staged_name(inside, parent);
  guard.arm(staged);
  if (locked && chmod(staged.c_str(), st.st_mode & 07777) != 0)
    throw_path_error("cannot set mode of", staged.string(), errno);
  return staged;
}

// Puts everything written to the file system of `tree` on disk: the
// staged bottle's data and directories, whether the extraction wrote them
// there or a copy did. One syncfs costs one flush, where an fsync per file
// costs one each on a bottle of a hundred thousand files.
void sync_tree(const fs::path& tree) {
  FileHandle dir(open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) throw_path_error("cannot write", tree.string(), errno);
  if (syncfs(dir.get()) == 0) return;
  // A policy or a file system that refuses the call: sync, which reports
  // nothing and refuses nothing, flushes every file system instead.
  if (errno == ENOSYS || errno == EPERM || errno == EACCES || errno == EINVAL || errno == EOPNOTSUPP)
    return sync();
  throw_path_error("cannot write", tree.string(), errno);
}

// Puts the renames in `dir` on disk; 0 or the errno of the failure. A file
// system that cannot sync a directory (EINVAL) or has nothing to write
// (EROFS) has nothing to do.
int sync_directory(const fs::path& dir) {
  FileHandle handle(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.get() < 0) return errno;
  if (fsync(handle.get()) == 0 || errno == EINVAL || errno == EROFS) return 0;
  return errno;
}

void warn_replaced_left(const fs::path& old_tree, const std::string& reason) {
  end_activity();
  std::cout.flush();
  std::cerr << "Warning: the replaced bottle is left at '" << display_path(old_tree)
            << "': " << reason << '\n';
}

// Removes the bottle a replacement displaced, once the new one is on disk
// under the bottle's name: until the rename is durable the old tree is the
// copy a power cut would leave. The new one is in place by now, so a
// failure here is only worth a warning; a later install removes the
// scratch tree once this process is gone.
void discard_replaced(const fs::path& old_tree, const fs::path& target) {
  if (const int error = sync_directory(target.parent_path()); error != 0)
    return warn_replaced_left(old_tree, "cannot write '" + display_path(target.parent_path()) +
                                            "': " + errno_text(error));
  try {
    remove_tree(old_tree);
  } catch (const Failure& failure) {
    warn_replaced_left(old_tree, failure.what());
  }
}

// The new bottle has its name; the rename reaches the disk as well.
Placed installed_at(const fs::path& target) {
  if (const int error = sync_directory(target.parent_path()); error != 0)
    throw_path_error("cannot install into", display_path(target), error);
  return Placed::installed;
}

// Renames `staged` to `target` unless something stands there already.
Placed place_new(const fs::path& staged, const fs::path& target) {
  if (rename_with_flags(staged.c_str(), target.c_str(), RENAME_NOREPLACE) == 0)
    return installed_at(target);
  if (errno == EEXIST || errno == ENOTEMPTY) return Placed::target_taken;
  if (!call_refused(errno)) throw_path_error("cannot install into", display_path(target), errno);
  // Without the flag: check, then rename. A plain rename still refuses a
  // target that is not an empty directory.
  if (bottle_exists(target)) return Placed::target_taken;
  if (rename(staged.c_str(), target.c_str()) == 0) return installed_at(target);
  if (errno == EEXIST || errno == ENOTEMPTY) return Placed::target_taken;
  throw_path_error("cannot install into", display_path(target), errno);
}

// Swaps the new bottle in for the old one. An exchange leaves a whole
// bottle, old or new, at the target at every moment. Without it, the old
// bottle is renamed aside and the new one in, and the old one is put back
// if the second rename fails.
Placed place_replacing(const fs::path& staged, const fs::path& target, TreeGuard& staged_guard) {
  if (rename_with_flags(staged.c_str(), target.c_str(), RENAME_EXCHANGE) == 0) {
    staged_guard.release();
    discard_replaced(staged, target);  // the old bottle now has the staged name
    return Placed::installed;
  }
  if (errno == ENOENT) {  // the old bottle was removed meanwhile
    const Placed placed = place_new(staged, target);
    if (placed == Placed::installed) staged_guard.release();
    return placed;
  }
  if (!call_refused(errno)) throw_path_error("cannot install into", display_path(target), errno);

  // The old bottle goes aside into a directory of the staged tree's
  // partner name, keeping its own name there: the rename that sets it
  // aside records, in the same step, where it came from. Should the
  // process end before the new bottle is in, the next install finds the
  // pair, a bottle name inside the old tree and nothing at that name, and
  // puts the bottle back (restore_set_aside_bottles). A name of its own
  // for the old tree could not hold the bottle's name (the length of a
  // name is bounded), and a note written beside it would be a second step
  // a kill could come between. While both trees exist no cleanup takes
  // either; the directory is marked in use before the bottle goes in.
  const std::string staged_name = staged.filename().string();
  const fs::path aside = target.parent_path() / (staged_name.substr(0, staged_name.size() - 3) + "old");
  if (mkdir(aside.c_str(), S_IRWXU) != 0) {
    if (errno == EEXIST)
      throw Failure("cannot move the existing bottle aside: '" + display_path(aside) + "' exists");
    throw_path_error("cannot move the existing bottle aside:", display_path(target), errno);
  }
  TreeGuard aside_guard;  // only while it is empty
  aside_guard.arm(aside);
  const FileHandle aside_in_use(hold_tree(aside));
  const fs::path old_bottle = aside / target.filename();
  if (rename_directory_across(target, old_bottle, 0) != 0)
    throw_path_error("cannot move the existing bottle aside:", display_path(target), errno);
  aside_guard.release();
  reach(SwapStep::set_aside);
  if (rename(staged.c_str(), target.c_str()) != 0) {
    const int error = errno;
    if (rename_directory_across(old_bottle, target, 0) != 0) {
      // The staged tree stays too: the pair tells the next install that
      // the old tree holds the only copy of the bottle, to be put back.
      staged_guard.release();
      throw Failure("cannot install into '" + display_path(target) + "': " + errno_text(error) +
                    "; the old bottle is at '" + display_path(old_bottle) + "' (" +
                    errno_text(errno) + ")");
    }
    rmdir(aside.c_str());
    throw_path_error("cannot install into", display_path(target), error);
  }
  staged_guard.release();
  discard_replaced(aside, target);
  return Placed::installed;
}

void warn_restored(const fs::path& bottle) {
  end_activity();
  std::cout.flush();
  std::cerr << "Restored the bottle '" << display_path(bottle)
            << "' that an interrupted install had set aside\n";
}

}  // namespace

void set_swap_steps_for_testing(void (*step)(SwapStep)) { swap_steps.store(step); }

void tidy_bottles_dir(const fs::path& dir) {
  // The bottles first: a bottle put back leaves its partner alone, a
  // leftover for the removal.
  for (const std::string& name : restore_set_aside_bottles(dir)) warn_restored(dir / name);
  remove_abandoned_scratch_trees(dir);
}

bool bottle_exists(const fs::path& target) {
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw_path_error("cannot look at", display_path(target), errno);
}

// The new tree is first staged beside the target under a scratch name (a
// copy when the working area is on another file system), so the last step
// is a rename within one directory.
Placed swap_into_place(const fs::path& source, const fs::path& target, bool replacing,
                       const ProgressCallback& progress) {
  remove_abandoned_scratch_trees(target.parent_path());
  // The old bottle is marked too: set aside or swapped out, it has a
  // scratch name until it is removed.
  const FileHandle old_in_use(replacing ? hold_tree(target) : -1);
  FileHandle staged_in_use;  // closed after the staged tree's removal
  TreeGuard staged_guard;
  const fs::path staged = stage_bottle(source, target.parent_path(), staged_in_use, staged_guard);
  // The new bottle is whole on disk before it takes the bottle's name, and
  // so before the old one is deleted.
  sync_tree(staged);
  reach(SwapStep::flushed);
  throw_if_interrupted();
  if (!replacing) {
    const Placed placed = place_new(staged, target);
    if (placed == Placed::installed) staged_guard.release();
    return placed;
  }
  notify_progress(progress, "Removing existing bottle: " + display_path(target));
  return place_replacing(staged, target, staged_guard);
}

}  // namespace vorlen
