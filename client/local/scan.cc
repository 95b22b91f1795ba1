#include "local/scan.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/file_tree.h"
#include "core/paths.h"
#include "core/text.h"
#include "local/bottle_yml.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

std::string setting_or_dash(const std::map<std::string, std::string>& settings,
                            const std::string& key) {
  auto found = settings.find(key);
  return found == settings.end() ? "-" : found->second;
}

BottleRecord read_bottle(const fs::path& bottles_dir, const std::string& directory) {
  // The record's path is shown to the user (JSON, diagnostics), so it takes
  // its displayed form; that form names the same file.
  const fs::path path = display_path(bottles_dir / directory);
  const std::map<std::string, std::string> settings = parse_bottle_yml(path / "bottle.yml");
  auto name = settings.find("Name");
  return BottleRecord{name == settings.end() ? directory : name->second,
                      directory,
                      path.string(),
                      setting_or_dash(settings, "Arch"),
                      setting_or_dash(settings, "Runner"),
                      setting_or_dash(settings, "Environment"),
                      setting_or_dash(settings, "Windows")};
}

// Directory names are bytes; what is printed must be valid UTF-8, so
// undecodable bytes are left out of the report (the record keeps them).
std::string printable(const std::string& text) { return drop_invalid_utf8(text); }

}  // namespace

std::vector<BottleRecord> collect_local_bottles(const fs::path& bottles_dir) {
  std::error_code ec;
  if (!fs::is_directory(bottles_dir, ec)) return {};
  std::vector<std::string> names;
  fs::directory_iterator it(bottles_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !scratch_tree_owner(it->path().filename().string()))
      names.push_back(it->path().filename().string());
  }
  if (ec) throw_path_error("cannot list", bottles_dir.string(), ec.value());
  // std::string compares bytes as unsigned, and the byte order of UTF-8 is
  // its code-point order.
  std::sort(names.begin(), names.end());
  std::vector<BottleRecord> bottles;
  for (const std::string& directory : names) {
    std::error_code exists_ec;
    if (!fs::exists(bottles_dir / directory / "bottle.yml", exists_ec)) continue;
    bottles.push_back(read_bottle(bottles_dir, directory));
  }
  return bottles;
}

std::string bottle_table_header() {
  return pad_right("Dir", 24) + " " + pad_right("Name", 28) + " " + pad_right("Arch", 8) + " " +
         pad_right("Runner", 18) + " " + pad_right("Env", 12) + " " + pad_right("Windows", 10);
}

std::string bottle_table_row(const BottleRecord& bottle) {
  return fit(printable(bottle.directory), 24) + " " + fit(printable(bottle.name), 28) + " " +
         pad_right(printable(bottle.arch), 8) + " " + fit(printable(bottle.runner), 18) + " " +
         fit(printable(bottle.environment), 12) + " " + fit(printable(bottle.windows), 10);
}

std::string bottles_json(const std::vector<BottleRecord>& bottles) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const BottleRecord& bottle : bottles) {
    list.push_back(nlohmann::ordered_json{{"name", printable(bottle.name)},
                                          {"directory", printable(bottle.directory)},
                                          {"path", printable(bottle.path)},
                                          {"arch", printable(bottle.arch)},
                                          {"runner", printable(bottle.runner)},
                                          {"environment", printable(bottle.environment)},
                                          {"windows", printable(bottle.windows)}});
  }
  return list.dump(2, ' ', true) + "\n";
}

int scan_local_bottles(const fs::path& bottles_dir, bool json) {
  const std::vector<BottleRecord> bottles = collect_local_bottles(bottles_dir);
  if (json) {
    std::cout << bottles_json(bottles);
    return 0;
  }
  if (bottles.empty()) {
    std::cout << "No local bottles found in " << display_path(bottles_dir) << "\n";
    return 0;
  }
  std::string table = "Local Bottles directory: " + display_path(bottles_dir) + "\n" +
                      bottle_table_header() + "\n" + std::string(110, '-') + "\n";
  for (const BottleRecord& bottle : bottles) table += bottle_table_row(bottle) + "\n";
  std::cout << table;
  return 0;
}

}  // namespace vorlen
