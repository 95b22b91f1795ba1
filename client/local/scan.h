// Discovery of the bottles in the local Bottles data directory and the
// report of the `scan-local` command.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vorlen {

// One local bottle; missing details are "-". Members in output order.
struct BottleRecord {
  std::string name;         // "Name" from bottle.yml, else the directory name
  std::string directory;    // the directory's own name
  std::string path;         // the data directory joined with `directory`
  std::string arch;
  std::string runner;
  std::string environment;
  std::string windows;

  friend bool operator==(const BottleRecord&, const BottleRecord&) = default;
};

// The subdirectories of `bottles_dir` (links followed) that hold a
// "bottle.yml", sorted by name in code-point order; empty when the directory
// does not exist, a Failure when it cannot be listed (a plain file, no
// access). Paths are in their displayed form.
std::vector<BottleRecord> collect_local_bottles(const std::filesystem::path& bottles_dir);

// The header line of the local bottle table (105 characters).
std::string bottle_table_header();

// One row of the local bottle table.
std::string bottle_table_row(const BottleRecord& bottle);

// The records as an indented, ASCII-only JSON array, ending in a line break.
std::string bottles_json(const std::vector<BottleRecord>& bottles);

// Prints the bottles of `bottles_dir` as a table or as JSON (the
// `scan-local` command); returns 0.
int scan_local_bottles(const std::filesystem::path& bottles_dir, bool json);

}  // namespace vorlen
