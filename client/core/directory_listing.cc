/*
 * Helpers for walking trees by descriptor; system failures leave through throw_path_error.
 */
#include "core/directory_listing.h"

#include <unistd.h>

#include <cerrno>

#include "core/errors.h"

namespace vorlen {

namespace fs = std::filesystem;

DirStream stream_of(int fd, const fs::path& shown) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    // Saved first because close may overwrite errno; a failed fdopendir leaves `fd` open.
    const int error = errno;
    close(fd);
    throw_path_error("cannot list", shown.string(), error);
  }
  return DirStream(dir);
}

std::vector<std::string> names_in(DIR* dir, const fs::path& shown) {
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null at the end and on failure alike; only errno tells them apart.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (errno != 0) throw_path_error("cannot list", shown.string(), errno);
  return names;
}

std::pair<fs::path, std::string> split_parent(const fs::path& p) {
  // "a/b/" has an empty filename, so "a/b" is split instead, into "a" and "b".
  const fs::path whole = p.has_filename() ? p : p.parent_path();
  const fs::path parent = whole.parent_path();
  return {parent.empty() ? fs::path(".") : parent, whole.filename().string()};
}

}  // namespace vorlen
