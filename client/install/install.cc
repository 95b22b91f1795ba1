#include "install/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/console.h"
#include "core/activity.h"
#include "core/errors.h"
#include "core/file_tree.h"
#include "core/free_space.h"
#include "core/interrupt.h"
#include "core/paths.h"
#include "core/scoped_temp.h"
#include "install/archive_check.h"
#include "install/safe_extract.h"
#include "service/archives.h"
#include "service/download.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

// Full Unicode lower-case mapping (not case folding): "İ" becomes "i̇".
std::string lower_case(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Where the swap ended: the new bottle in place, or another install (or the
// user) put a bottle at the target while this one was getting ready.
enum class Placed { installed, target_taken };

bool is_real_directory(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The refusal of an existing bottle, both before anything is fetched and
// when another install wins the race for the target.
int refuse_existing(const ProgressCallback& progress, const std::string& shown_target) {
  notify_progress(progress, "Bottle already exists: " + shown_target);
  end_activity();
  std::cout.flush();
  std::cerr << "Bottle already exists: " << shown_target << "\nUse --replace to overwrite it.\n";
  return 1;
}

// The first top-level directory of the extracted archive, in listing order.
// Links are not candidates: a bottle must be a directory of its own, not a
// pointer to some other place on this computer.
fs::path find_bottle_source(const fs::path& extract_dir) {
  for (const fs::directory_entry& entry : fs::directory_iterator(extract_dir)) {
    if (!is_real_directory(entry.path())) continue;
    const fs::path settings = entry.path() / "bottle.yml";
    struct stat st {};
    if (stat(settings.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) throw_path_error("cannot read", settings.string(), errno);
      throw NotFoundError("Archive does not look like a valid bottle backup.");
    }
    return entry.path();
  }
  throw NotFoundError("Archive did not contain a bottle directory.");
}

// Moves the extracted bottle to `staged`. Moving a directory to another
// parent needs write permission on it, which a bottle packed with mode 0555
// lacks: it gets owner-write for the move and its own mode back after it.
void stage_bottle(const fs::path& source, const fs::path& staged, TreeGuard& guard) {
  struct stat st {};
  if (lstat(source.c_str(), &st) != 0) throw_path_error("cannot read", source.string(), errno);
  const bool locked = (st.st_mode & S_IWUSR) == 0;
  if (locked && chmod(source.c_str(), (st.st_mode | S_IWUSR) & 07777) != 0)
    throw_path_error("cannot set mode of", source.string(), errno);
  move_tree(source, staged);
  guard.arm(staged);
  if (locked && chmod(staged.c_str(), st.st_mode & 07777) != 0)
    throw_path_error("cannot set mode of", staged.string(), errno);
}

// Removes the bottle a replacement displaced. The new one is in place by
// now, so a failure here is only worth a warning; a later install removes
// the scratch tree once this process is gone.
void discard_replaced(const fs::path& old_tree) {
  try {
    remove_tree(old_tree);
  } catch (const Failure& failure) {
    end_activity();
    std::cout.flush();
    std::cerr << "Warning: the replaced bottle is left at '" << display_path(old_tree)
              << "': " << failure.what() << '\n';
  }
}

// Renames `staged` to `target` unless something stands there already.
Placed place_new(const fs::path& staged, const fs::path& target) {
  if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return Placed::installed;
  if (errno == EEXIST || errno == ENOTEMPTY) return Placed::target_taken;
  if (errno != EINVAL && errno != ENOSYS)
    throw_path_error("cannot install into", display_path(target), errno);
  // A file system without the flag: check, then rename. A plain rename
  // still refuses a target that is not an empty directory.
  if (bottle_exists(target)) return Placed::target_taken;
  if (rename(staged.c_str(), target.c_str()) == 0) return Placed::installed;
  if (errno == EEXIST || errno == ENOTEMPTY) return Placed::target_taken;
  throw_path_error("cannot install into", display_path(target), errno);
}

// Swaps the new bottle in for the old one. An exchange leaves a whole
// bottle, old or new, at the target at every moment. Without it, the old
// bottle is renamed aside and the new one in, and the old one is put back
// if the second rename fails.
Placed place_replacing(const fs::path& staged, const fs::path& target, TreeGuard& staged_guard) {
  if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    staged_guard.release();
    discard_replaced(staged);  // the old bottle now has the staged name
    return Placed::installed;
  }
  if (errno == ENOENT) {  // the old bottle was removed meanwhile
    const Placed placed = place_new(staged, target);
    if (placed == Placed::installed) staged_guard.release();
    return placed;
  }
  if (errno != EINVAL && errno != ENOSYS)
    throw_path_error("cannot install into", display_path(target), errno);

  const fs::path aside = target.parent_path() / scratch_tree_name(getpid(), "old");
  remove_tree(aside);
  if (rename(target.c_str(), aside.c_str()) != 0)
    throw_path_error("cannot move the existing bottle aside:", display_path(target), errno);
  if (rename(staged.c_str(), target.c_str()) != 0) {
    const int error = errno;
    if (rename(aside.c_str(), target.c_str()) != 0) {
      throw Failure("cannot install into '" + display_path(target) + "': " + errno_text(error) +
                    "; the old bottle is at '" + display_path(aside) + "' (" + errno_text(errno) + ")");
    }
    throw_path_error("cannot install into", display_path(target), error);
  }
  staged_guard.release();
  discard_replaced(aside);
  return Placed::installed;
}

// Puts the ready bottle at `target`. The new tree is first staged beside
// the target under a scratch name (a copy when the working area is on
// another file system), so the last step is a rename within one directory.
Placed swap_into_place(const fs::path& source, const fs::path& target, bool replacing,
                       const ProgressCallback& progress) {
  remove_abandoned_scratch_trees(target.parent_path());
  const fs::path staged = target.parent_path() / scratch_tree_name(getpid(), "new");
  remove_tree(staged);
  TreeGuard staged_guard;
  stage_bottle(source, staged, staged_guard);
  throw_if_interrupted();
  if (!replacing) {
    const Placed placed = place_new(staged, target);
    if (placed == Placed::installed) staged_guard.release();
    return placed;
  }
  notify_progress(progress, "Removing existing bottle: " + display_path(target));
  return place_replacing(staged, target, staged_guard);
}

// The archive's size as the record gives it, when it is a plausible byte
// count; anything else leaves the check to the download's Content-Length.
std::optional<std::uint64_t> recorded_size(const ArchiveRecord& record) {
  if (!record.size_bytes) return std::nullopt;
  const nlohmann::json& size = *record.size_bytes;
  if (size.is_number_unsigned()) return size.get<std::uint64_t>();
  if (size.is_number_integer() && size.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(size.get<std::int64_t>());
  return std::nullopt;
}

// The extracted tree's room in the working area, checked between the check
// pass and the writing pass: the regular files' bytes plus a small
// allowance per entry.
void require_room_to_extract(const fs::path& extract_dir,
                             std::pair<std::uint64_t, std::uint64_t> bytes_and_entries) {
  const auto [bytes, entries] = bytes_and_entries;
  require_space(extract_dir, bytes + entries * SPACE_PER_ENTRY, "the extracted archive");
}

}  // namespace

ArchiveRecord find_remote_archive(const std::string& base_url, const std::string& reference) {
  const std::vector<ArchiveRecord> records = get_archives(base_url);
  const std::string wanted = lower_case(reference);
  // A missing name matches as empty text.
  for (auto member : {&ArchiveRecord::bottle_name, &ArchiveRecord::name}) {
    for (const ArchiveRecord& record : records) {
      if (lower_case((record.*member).value_or("")) == wanted) return record;
    }
  }
  throw NotFoundError("No remote archive found for '" + reference + "'");
}

std::string install_bottle_name(const ArchiveRecord& record,
                                const std::optional<std::string>& reference) {
  if (std::string name = record.bottle_name.value_or(""); !name.empty()) return name;
  if (std::string name = record.name.value_or(""); !name.empty()) return name;
  if (reference && !reference->empty()) return *reference;
  return "unknown-bottle";
}

bool bottle_exists(const fs::path& target) {
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw_path_error("cannot look at", display_path(target), errno);
}

bool is_single_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

int install_archive(const std::string& base_url, const std::string& reference,
                    const fs::path& bottles_dir, bool replace, const ProgressCallback& progress) {
  const ArchiveRecord record = find_remote_archive(base_url, reference);
  return install_archive_from_metadata(base_url, record, bottles_dir, replace, progress, reference);
}

int install_archive_from_metadata(const std::string& base_url, const ArchiveRecord& record,
                                  const fs::path& bottles_dir, bool replace,
                                  const ProgressCallback& progress,
                                  const std::optional<std::string>& reference) {
  const std::string bottle_name = install_bottle_name(record, reference);
  if (!is_single_component(bottle_name))
    throw Failure("refusing to install: the bottle name '" + bottle_name +
                  "' is not a single directory name");
  if (scratch_tree_owner(bottle_name))
    throw Failure("refusing to install: the bottle name '" + bottle_name +
                  "' is the name of an install's scratch tree");
  const std::int64_t archive_id = archive_id_of(record);
  const fs::path target = bottles_dir / bottle_name;
  const std::string shown_target = display_path(target);

  const bool target_exists = bottle_exists(target);
  if (target_exists && !replace) return refuse_existing(progress, shown_target);
  if (target_exists && !is_real_directory(target))
    throw Failure("refusing to replace '" + shown_target + "': it is not a directory");

  std::error_code ec;
  fs::create_directories(bottles_dir, ec);
  if (ec) throw_path_error("cannot create", display_path(bottles_dir), ec.value());

  Placed placed = Placed::installed;
  // Everything is downloaded, checked and extracted in the working area
  // first; the existing bottle is touched only once the new one is ready.
  // The working area is gone before the final report.
  {
    TempDir work("bottle-install-");
    // A known size fails at once when it cannot fit, instead of after the
    // download; the system temporary directory is the place users can change.
    if (const std::optional<std::uint64_t> size = recorded_size(record))
      require_space(work.path().parent_path(), *size, "the archive");
    notify_progress(progress, "Downloading archive\u2026", 0.0);
    const fs::path archive_file = work.path() / ("archive-" + std::to_string(archive_id) + ".tar.gz");
    const fs::path extract_dir = work.path() / "extract";
    if (mkdir(extract_dir.c_str(), 0700) != 0)
      throw_path_error("cannot create directory", extract_dir.string(), errno);
    // The members are checked as the bytes arrive; a failed download wins
    // over whatever the check made of the bytes it got.
    CheckedMembers checked;
    {
      CheckWhileDownloading check(archive_file, extract_dir);
      download_archive(base_url, archive_id, archive_file, progress);
      notify_progress(progress, "Extracting archive\u2026");
      checked = check.finish();
    }
    require_room_to_extract(extract_dir, std::pair{checked.data_bytes, checked.count});
    report_activity("Extracting archive\u2026", 0);
    extract_checked_archive(archive_file, extract_dir, checked);
    const fs::path source = find_bottle_source(extract_dir);

    notify_progress(progress, "Installing into " + shown_target + "\u2026");
    report_activity("Installing into " + shown_target + "\u2026", 0);
    throw_if_interrupted();
    placed = swap_into_place(source, target, target_exists, progress);
    end_activity();
  }
  if (placed == Placed::target_taken) return refuse_existing(progress, shown_target);

  const std::string done = "Installed bottle '" + bottle_name + "' to " + shown_target;
  notify_progress(progress, done, 1.0);
  end_activity();
  // The bottle name may be the server's: it must not steer a terminal.
  if (!progress) std::cout << terminal_safe(STDOUT_FILENO, done) << '\n';
  return 0;
}

}  // namespace vorlen
