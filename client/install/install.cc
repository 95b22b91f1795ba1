#include "install/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/errors.h"
#include "core/file_tree.h"
#include "core/interrupt.h"
#include "core/paths.h"
#include "core/scoped_temp.h"
#include "install/safe_extract.h"
#include "service/archives.h"
#include "service/download.h"

namespace vorlen {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Full Unicode lower-case mapping (not case folding): "İ" becomes "i̇".
std::string lower_case(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Removes a tree at scope end unless released: a staged bottle that never
// made it into place must not stay behind in the Bottles directory.
class TreeGuard {
 public:
  explicit TreeGuard(fs::path path) : path_(std::move(path)) {}
  ~TreeGuard() noexcept {
    if (path_.empty()) return;
    try {
      remove_tree(path_);
    } catch (...) {
    }
  }
  TreeGuard(const TreeGuard&) = delete;
  TreeGuard& operator=(const TreeGuard&) = delete;
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// A name beside `target` for staging and setting aside, unique per process.
fs::path sibling_name(const fs::path& target, const std::string& role) {
  return target.parent_path() /
         ("." + target.filename().string() + ".vorlen-" + role + "-" + std::to_string(getpid()));
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

bool is_real_directory(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first top-level directory of the extracted archive, in listing order.
// Links are not candidates: a bottle must be a directory of its own, not a
// pointer to some other place on this computer.
fs::path find_bottle_source(const fs::path& extract_dir) {
  for (const fs::directory_entry& entry : fs::directory_iterator(extract_dir)) {
    if (!is_real_directory(entry.path())) continue;
    std::error_code ec;
    if (!fs::exists(entry.path() / "bottle.yml", ec))
      throw NotFoundError("Archive does not look like a valid bottle backup.");
    return entry.path();
  }
  throw NotFoundError("Archive did not contain a bottle directory.");
}

// Puts the ready bottle at `target`. The new tree is first staged beside the
// target (a copy when the working area is on another file system), so the
// old bottle is only set aside for two renames and is put back if the
// second one fails.
void swap_into_place(const fs::path& source, const fs::path& target, bool replacing,
                     const ProgressCallback& progress) {
  const fs::path staged = sibling_name(target, "new");
  remove_tree(staged);
  move_tree(source, staged);
  TreeGuard staged_guard(staged);
  throw_if_interrupted();

  if (!replacing) {
    if (rename(staged.c_str(), target.c_str()) != 0)
      throw_path_error("cannot install into", display_path(target), errno);
    staged_guard.release();
    return;
  }

  notify_progress(progress, "Removing existing bottle: " + display_path(target));
  const fs::path aside = sibling_name(target, "old");
  remove_tree(aside);
  if (rename(target.c_str(), aside.c_str()) != 0)
    throw_path_error("cannot move the existing bottle aside:", display_path(target), errno);
  if (rename(staged.c_str(), target.c_str()) != 0) {
    int error = errno;
    rename(aside.c_str(), target.c_str());
    throw_path_error("cannot install into", display_path(target), error);
  }
  staged_guard.release();
  remove_tree(aside);
}

}  // namespace

json find_remote_archive(const std::string& base_url, const std::string& reference) {
  const json records = get_archives(base_url);
  const std::string wanted = lower_case(reference);
  for (const char* member : {"bottle_name", "name"}) {
    for (const json& record : records) {
      if (lower_case(text_member(record, member)) == wanted) return record;
    }
  }
  throw NotFoundError("No remote archive found for '" + reference + "'");
}

std::string install_bottle_name(const json& record, const std::optional<std::string>& reference) {
  if (std::string name = text_member(record, "bottle_name"); !name.empty()) return name;
  if (std::string name = text_member(record, "name"); !name.empty()) return name;
  if (reference && !reference->empty()) return *reference;
  return "unknown-bottle";
}

bool is_single_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

int install_archive(const std::string& base_url, const std::string& reference,
                    const fs::path& bottles_dir, bool replace, const ProgressCallback& progress) {
  json record = find_remote_archive(base_url, reference);
  return install_archive_from_metadata(base_url, record, bottles_dir, replace, progress, reference);
}

int install_archive_from_metadata(const std::string& base_url, const json& record,
                                  const fs::path& bottles_dir, bool replace,
                                  const ProgressCallback& progress,
                                  const std::optional<std::string>& reference) {
  const std::string bottle_name = install_bottle_name(record, reference);
  if (!is_single_component(bottle_name))
    throw Failure("refusing to install: the bottle name '" + bottle_name +
                  "' is not a single directory name");
  const std::int64_t archive_id = archive_id_of(record);
  const fs::path target = bottles_dir / bottle_name;
  const std::string shown_target = display_path(target);

  const bool target_exists = exists_no_follow(target);
  if (target_exists && !replace) {
    notify_progress(progress, "Bottle already exists: " + shown_target);
    std::cout.flush();
    std::cerr << "Bottle already exists: " << shown_target << "\nUse --replace to overwrite it.\n";
    return 1;
  }
  if (target_exists && !is_real_directory(target))
    throw Failure("refusing to replace '" + shown_target + "': it is not a directory");

  std::error_code ec;
  fs::create_directories(bottles_dir, ec);
  if (ec) throw_path_error("cannot create", display_path(bottles_dir), ec.value());

  // Everything is downloaded, checked and extracted in the working area
  // first; the existing bottle is touched only once the new one is ready.
  // The working area is gone before the final report.
  {
    TempDir work("bottle-install-");
    notify_progress(progress, "Downloading archive\u2026", 0.0);
    const fs::path archive_file = work.path() / ("archive-" + std::to_string(archive_id) + ".tar.gz");
    download_archive(base_url, archive_id, archive_file, progress);

    const fs::path extract_dir = work.path() / "extract";
    fs::create_directory(extract_dir);
    notify_progress(progress, "Extracting archive\u2026");
    safe_extract_tar(archive_file, extract_dir);
    const fs::path source = find_bottle_source(extract_dir);

    notify_progress(progress, "Installing into " + shown_target + "\u2026");
    throw_if_interrupted();
    swap_into_place(source, target, target_exists, progress);
  }

  const std::string done = "Installed bottle '" + bottle_name + "' to " + shown_target;
  notify_progress(progress, done, 1.0);
  if (!progress) std::cout << done << '\n';
  return 0;
}

}  // namespace vorlen
