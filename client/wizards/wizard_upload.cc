/*
 * Lists the local bottles, asks which one to upload and under what metadata, then packs it and
 * uploads the archive. All questions come before the packing, so end of input or a signal at a
 * prompt stops the flow before any archive is made. The picked record supplies the prompts'
 * defaults, the backup's source and the fields nobody is asked about.
 */
#include "wizards/wizard_upload.h"

#include <iostream>

#include "core/activity.h"
#include "core/errors.h"
#include "core/paths.h"
#include "local/backup.h"
#include "service/upload.h"
#include "wizards/prompt.h"

namespace vorlen {

namespace fs = std::filesystem;

const BottleRecord& choose_bottle(const std::vector<BottleRecord>& bottles) {
  std::cout << "Available local bottles:\n";
  std::size_t number = 0;
  for (const BottleRecord& bottle : bottles) {
    std::cout << "  " << ++number << ". " << bottle.directory << " (arch=" << bottle.arch
              << ", runner=" << bottle.runner << ", windows=" << bottle.windows << ")\n";
  }
  // The answer counts from 1: typing 2 returns bottles[1]. The reference points into the caller's
  // vector, which must outlive it.
  return bottles[prompt_choice("Select a bottle number: ", bottles.size(), false) - 1];
}

int wizard_upload(const std::string& base_url, const fs::path& bottles_dir) {
  const std::vector<BottleRecord> bottles = collect_local_bottles(bottles_dir);
  // With a count of 0 prompt_choice accepts no number and would keep asking.
  if (bottles.empty()) {
    std::cout << "No local bottles found in " << display_path(bottles_dir) << '\n';
    return 0;
  }
  const BottleRecord& bottle = choose_bottle(bottles);
  const std::string archive_name = prompt_text("Archive name", bottle.name);
  const std::string bottle_name = prompt_text("Bottle name", bottle.directory);
  const std::string description = prompt_text("Description", "Backup of " + bottle.name);
  const std::string tags = prompt_text("Tags", "bottles,backup");

  std::cout << "\nCreating backup for " << bottle.directory << "...\n";
  std::cout.flush();
  remove_abandoned_packings(large_temp_dir());
  // Marked in use until the upload attempt is over, then deleted.
  const PackedArchive archive = create_bottle_backup(bottle);
  // Ends the packing's progress line before the result is printed.
  end_activity();
  std::cout << "Backup created: " << display_path(archive.path()) << '\n';
  std::cout.flush();

  const UploadFields fields = {
      {"name", archive_name},       {"bottle_name", bottle_name}, {"description", description},
      {"tags", tags},               {"arch", bottle.arch},        {"runner", bottle.runner},
      {"windows_version", bottle.windows},
  };
  return upload_archive(base_url, archive.path(), fields);
}

}  // namespace vorlen
