#include "install/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <vector>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/activity.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/file_tree.h"
#include "core/interrupt.h"
#include "core/leftovers.h"
#include "core/paths.h"
#include "core/scoped_temp.h"
#include "core/text.h"
#include "install/bottle_swap.h"
#include "install/fetch_bottle.h"
#include "service/archives.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

// The working area's name, as scripts and users know it.
constexpr char WORKING_AREA_PREFIX[] = "bottle-install-";

// Full Unicode lower-case mapping (not case folding): "İ" becomes "i̇".
std::string lower_case(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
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

}  // namespace

ArchiveRecord find_remote_archive(const std::string& base_url, const std::string& reference) {
  const std::string wanted = lower_case(reference);
  // Only the first match of each kind is kept while the list is read; a
  // missing name matches as empty text.
  std::optional<ArchiveRecord> by_bottle_name;
  std::optional<ArchiveRecord> by_name;
  get_archives(base_url, [&](ArchiveRecord&& record) {
    if (by_bottle_name) return;
    if (lower_case(record.bottle_name.value_or("")) == wanted) {
      by_bottle_name = std::move(record);
    } else if (!by_name && lower_case(record.name.value_or("")) == wanted) {
      by_name = std::move(record);
    }
  });
  if (by_bottle_name) return std::move(*by_bottle_name);
  if (by_name) return std::move(*by_name);
  throw NotFoundError("No remote archive found for '" + reference + "'");
}

std::string install_bottle_name(const ArchiveRecord& record,
                                const std::optional<std::string>& reference) {
  if (std::string name = record.bottle_name.value_or(""); !name.empty()) return name;
  if (std::string name = record.name.value_or(""); !name.empty()) return name;
  if (reference && !reference->empty()) return *reference;
  return "unknown-bottle";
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
  // The name is shown escaped: a NUL would end the line early, and other
  // control characters could steer the terminal.
  const std::string shown_name = escape_control_characters(bottle_name);
  if (!is_single_component(bottle_name))
    throw Failure("refusing to install: the bottle name '" + shown_name +
                  "' is not a single directory name");
  // A newline or escape in a directory name follows it into every shell,
  // script, file manager and the Bottles application itself.
  if (has_control_characters(bottle_name))
    throw Failure("refusing to install: the bottle name '" + shown_name +
                  "' holds control characters");
  if (is_scratch_tree_name(bottle_name))
    throw Failure("refusing to install: the bottle name '" + shown_name +
                  "' is the name of an install's scratch tree");
  const std::int64_t archive_id = archive_id_of(record);
  const fs::path target = bottles_dir / bottle_name;
  const std::string shown_target = display_path(target);

  // Before the look at the target: the bottle there may be one an
  // interrupted install had set aside.
  tidy_bottles_dir(bottles_dir);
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
    // What installs killed outright left behind goes first: gigabytes of
    // archive and half-extracted tree each.
    const fs::path temp_dir = large_temp_dir();
    remove_unused(temp_dir, WORKING_AREA_PREFIX, S_IFDIR);
    TempDir work(temp_dir, WORKING_AREA_PREFIX);
    const fs::path source = fetch_bottle(base_url, record, archive_id, work.path(), progress);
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
