#include "core/paths.h"

#include <pwd.h>
#include <sys/stat.h>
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
  return !dir.empty() && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

fs::path system_temp_dir() {
  std::vector<fs::path> candidates;
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    if (const char* value = std::getenv(name); value && *value) candidates.emplace_back(value);
  }
  for (const char* dir : {"/tmp", "/var/tmp", "/usr/tmp"}) candidates.emplace_back(dir);
  std::error_code ec;
  candidates.push_back(fs::current_path(ec));
  for (const fs::path& dir : candidates) {
    if (usable_temp_dir(dir)) return fs::absolute(dir, ec).lexically_normal();
  }
  throw Failure("no usable temporary directory found");
}

std::string final_component(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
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
    pos = end + 1;
  }
  if (absolute) return "/" + out;
  return out.empty() ? "." : out;
}

}  // namespace vorlen
