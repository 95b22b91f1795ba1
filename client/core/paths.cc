/*
 * Answers from the environment, the user database and a fixed list of places, without creating
 * anything on disk. Both temporary directory lookups work alike: candidates are gathered in order
 * of preference, each is tested on disk, and the first that passes is returned absolute. Nothing
 * is cached, so a changed environment shows in the next call. The last two functions work on the
 * text of a path alone.
 */
#include "core/paths.h"

#include <pwd.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/errors.h"

namespace vorlen {

namespace fs = std::filesystem;

fs::path home_dir() {
  if (const char* home = std::getenv("HOME")) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  throw Failure("cannot determine the home directory: HOME is unset");
}

namespace {

bool usable_temp_dir(const fs::path& dir) {
  struct stat st {};
  // Creating an entry in a directory takes both write and search permission on it.
  return !dir.empty() && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         access(dir.c_str(), W_OK | X_OK) == 0;
}

// The directories the user named through the environment, in their order.
std::vector<fs::path> chosen_temp_dirs() {
  std::vector<fs::path> chosen;
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    // A variable set to "" counts as unset.
    if (const char* value = std::getenv(name); value && *value) chosen.emplace_back(value);
  }
  return chosen;
}

// The places tried when the user named none: the usual ones, then the
// working directory.
std::vector<fs::path> default_temp_dirs() {
  std::vector<fs::path> defaults = {"/tmp", "/var/tmp", "/usr/tmp"};
  std::error_code ec;
  // When the working directory cannot be told, this adds an empty path, which usable_temp_dir
  // rejects; so `ec` needs no check.
  defaults.push_back(fs::current_path(ec));
  return defaults;
}

fs::path shown_temp_dir(const fs::path& dir) {
  std::error_code ec;
  return fs::absolute(dir, ec).lexically_normal();
}

// True when the file system holding `dir` keeps its files in memory.
bool held_in_memory(const fs::path& dir) {
  struct statfs info {};
  // A failed statfs counts as not in memory, so the directory stays a candidate.
  if (statfs(dir.c_str(), &info) != 0) return false;
  return info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC;
}

}  // namespace

fs::path system_temp_dir() {
  std::vector<fs::path> candidates = chosen_temp_dirs();
  for (fs::path& dir : default_temp_dirs()) candidates.push_back(std::move(dir));
  for (const fs::path& dir : candidates) {
    if (usable_temp_dir(dir)) return shown_temp_dir(dir);
  }
  throw Failure("no usable temporary directory found");
}

fs::path large_temp_dir() {
  for (const fs::path& dir : chosen_temp_dirs()) {
    if (usable_temp_dir(dir)) return shown_temp_dir(dir);
  }
  for (const fs::path& dir : default_temp_dirs()) {
    if (usable_temp_dir(dir) && !held_in_memory(dir)) return shown_temp_dir(dir);
  }
  // No chosen directory was usable, so this second walk ends at the first usable default, or
  // throws when there is none.
  return system_temp_dir();
}

std::string final_component(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // A lone "/" is left untrimmed above, and its last component comes out empty.
  std::size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string display_path(const fs::path& p) {
  const std::string& text = p.native();
  if (text.empty()) return ".";
  std::string out;
  bool absolute = text.front() == '/';
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + pos, end - pos);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    // After the last part `end` is text.size(), so `pos` lands one past it and the loop stops.
    pos = end + 1;
  }
  // "//x///y" has gathered "x/y" and gets a single "/" back here; "/" gathers nothing and stays
  // "/".
  if (absolute) return "/" + out;
  return out.empty() ? "." : out;
}

}  // namespace vorlen
