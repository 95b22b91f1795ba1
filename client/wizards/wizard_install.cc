#include "wizards/wizard_install.h"

#include <unistd.h>

#include <iostream>
#include <vector>

#include "core/console.h"
#include "core/paths.h"
#include "core/text.h"
#include "install/bottle_swap.h"
#include "install/install.h"
#include "service/archives.h"
#include "wizards/prompt.h"

namespace vorlen {

namespace fs = std::filesystem;

int wizard_install(const std::string& base_url, const fs::path& bottles_dir, bool replace) {
  // Each record is kept with its row as it is read, so a record the table
  // cannot show ends the reading of records (see get_archives).
  std::vector<ArchiveRecord> records;
  std::string rows;
  get_archives(base_url, [&](ArchiveRecord&& record) {
    const std::string row =
        pad_right(std::to_string(records.size() + 1), 4) + " " + archive_table_row(record);
    rows += terminal_safe(STDOUT_FILENO, row) + "\n";
    records.push_back(std::move(record));
  });
  if (records.empty()) {
    std::cout << "No archives found on the server.\n";
    return 0;
  }
  std::cout << pad_right("#", 4) << " " << archive_table_header() << "\n"
            << std::string(114, '-') << "\n" << rows;

  const std::size_t choice = prompt_choice("Select an archive number: ", records.size(), true);
  const ArchiveRecord& record = records[choice - 1];

  bool replace_existing = replace;
  if (!replace) {
    const std::string bottle_name = install_bottle_name(record, std::nullopt);
    // A name the install refuses gets no question first.
    if (is_single_component(bottle_name) && !has_control_characters(bottle_name) &&
        bottle_exists(bottles_dir / bottle_name)) {
      const std::string question = "Bottle '" + bottle_name + "' already exists at " +
                                   display_path(bottles_dir / bottle_name) + ". Replace? [y/N]: ";
      replace_existing = prompt_yes_no(terminal_safe(STDOUT_FILENO, question));
    }
  }
  return install_archive_from_metadata(base_url, record, bottles_dir, replace_existing);
}

}  // namespace vorlen
