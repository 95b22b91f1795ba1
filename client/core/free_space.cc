#include "core/free_space.h"
#include "core/free_space_testing.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <limits>

#include "core/errors.h"
#include "core/paths.h"
#include "core/text.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> statvfs_free_space(const fs::path& path) {
  struct statvfs info {};
  if (statvfs(path.c_str(), &info) != 0) return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(info.f_bavail),
                             static_cast<std::uint64_t>(info.f_frsize), &bytes))
    return std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

FreeSpaceProbe& current_probe() {
  static FreeSpaceProbe probe = statvfs_free_space;
  return probe;
}

// Fails when `needed` bytes clearly do not fit on the file system holding
// `probed`; the message names `place`.
void check_space(const fs::path& probed, const fs::path& place, std::uint64_t needed,
                 const std::string& purpose, SpaceRemedy remedy, std::uint64_t reclaimed) {
  const std::optional<std::uint64_t> space = current_probe()(probed);
  if (!space) return;
  std::uint64_t usable = 0;
  if (__builtin_add_overflow(*space, reclaimed, &usable)) return;
  if (needed <= usable) return;
  std::string message = "not enough space in " + display_path(place) + " for " + purpose + ": " +
                        format_mb(static_cast<double>(needed), 1) + " MB needed, " +
                        format_mb(static_cast<double>(*space), 1) + " MB free";
  if (remedy == SpaceRemedy::set_tmpdir) message += "; set TMPDIR to a directory with more room";
  throw Failure(message);
}

}  // namespace

std::optional<std::uint64_t> free_space(const fs::path& path) { return current_probe()(path); }

// Declared only beside the tests: the program always asks statvfs.
void set_free_space_probe(FreeSpaceProbe probe) {
  current_probe() = probe != nullptr ? probe : statvfs_free_space;
}

void require_space(const fs::path& place, std::uint64_t needed, const std::string& purpose,
                   SpaceRemedy remedy, std::uint64_t reclaimed) {
  check_space(place, place, needed, purpose, remedy, reclaimed);
}

void require_space_for_file(const fs::path& file, std::uint64_t size, const std::string& purpose,
                            SpaceRemedy remedy) {
  fs::path directory = file.parent_path();
  if (directory.empty()) directory = ".";
  struct stat st {};
  if (stat(file.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return;
    // Truncating the old file frees its blocks before the first byte lands;
    // the file itself is probed, as a link may lead to another file system.
    check_space(file, directory, size, purpose, remedy,
                static_cast<std::uint64_t>(st.st_blocks) * 512);
    return;
  }
  struct stat dir {};
  if (stat(directory.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return;
  require_space(directory, size, purpose, remedy);
}

}  // namespace vorlen
