#include "local/scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <map>
#include <system_error>

#include "core/console.h"
#include "core/errors.h"
#include "core/leftovers.h"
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

// True when `bottles_dir` is absent (nothing at the path, or a component
// on the way is no directory), the one case that lists as empty; anything
// else that is no directory fails when listed.
bool is_absent(const fs::path& bottles_dir) {
  struct stat st {};
  if (stat(bottles_dir.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

// True when the bottle directory holds a "bottle.yml" (links followed);
// a file whose presence cannot be checked fails as an unreadable one would,
// rather than hiding the bottle.
bool has_bottle_yml(const fs::path& bottle_dir) {
  const fs::path yml = bottle_dir / "bottle.yml";
  struct stat st {};
  if (stat(yml.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw_path_error("cannot read", yml, errno);
}

// One JSON member line of a record: indented, name, value, and its comma.
void append_member(std::string& out, const char* name, const std::string& value, bool last) {
  out += "    \"";
  out += name;
  out += "\": ";
  out += json_string(value);
  out += last ? "\n" : ",\n";
}

}  // namespace

std::vector<BottleRecord> collect_local_bottles(const fs::path& bottles_dir) {
  if (is_absent(bottles_dir)) return {};
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(bottles_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !is_scratch_tree_name(it->path().filename().string()))
      names.push_back(it->path().filename().string());
  }
  if (ec) throw_path_error("cannot list", bottles_dir, ec.value());
  // std::string compares bytes as unsigned, and the byte order of UTF-8 is
  // its code-point order.
  std::sort(names.begin(), names.end());
  std::vector<BottleRecord> bottles;
  for (const std::string& directory : names) {
    if (!has_bottle_yml(bottles_dir / directory)) continue;
    bottles.push_back(read_bottle(bottles_dir, directory));
  }
  return bottles;
}

std::string bottle_table_header() {
  return pad_right("Dir", 24) + " " + pad_right("Name", 28) + " " + pad_right("Arch", 8) + " " +
         pad_right("Runner", 18) + " " + pad_right("Env", 12) + " " + pad_right("Windows", 10);
}

std::string bottle_table_row(const BottleRecord& bottle) {
  // Names are shown with their bytes as they are, undecodable ones too: the
  // user must be able to tell "caf\xe9" from "caf\xe8".
  return fit(bottle.directory, 24) + " " + fit(bottle.name, 28) + " " + pad_right(bottle.arch, 8) +
         " " + fit(bottle.runner, 18) + " " + fit(bottle.environment, 12) + " " +
         fit(bottle.windows, 10);
}

std::string bottles_json(const std::vector<BottleRecord>& bottles) {
  if (bottles.empty()) return "[]\n";
  std::string out = "[\n";
  for (std::size_t i = 0; i < bottles.size(); ++i) {
    const BottleRecord& bottle = bottles[i];
    out += "  {\n";
    append_member(out, "name", bottle.name, false);
    append_member(out, "directory", bottle.directory, false);
    append_member(out, "path", bottle.path, false);
    append_member(out, "arch", bottle.arch, false);
    append_member(out, "runner", bottle.runner, false);
    append_member(out, "environment", bottle.environment, false);
    append_member(out, "windows", bottle.windows, true);
    out += i + 1 < bottles.size() ? "  },\n" : "  }\n";
  }
  return out + "]\n";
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
  for (const BottleRecord& bottle : bottles) {
    table += terminal_safe(STDOUT_FILENO, bottle_table_row(bottle)) + "\n";
  }
  std::cout << table;
  return 0;
}

}  // namespace vorlen
