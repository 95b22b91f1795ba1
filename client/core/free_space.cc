/*
 * Refuses a write of known size when the file system receiving it lacks the room. Both public
 * checks end in check_space, which takes the room from the current probe, adds reclaimed bytes,
 * sets the reserve aside and leaves the error to throw_no_room. Room that cannot be learned lets
 * the write go ahead. The probe is one process-wide pointer without a lock, so it must not be
 * swapped while another thread checks.
 */
#include "core/free_space.h"
#include "core/free_space_testing.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <limits>

#include "core/errors.h"
#include "core/paths.h"
#include "core/text.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t RESERVE_CAP = std::uint64_t{256} << 20;

// Saturates on overflow: a wrapped product could make a huge file system look full.
std::uint64_t blocks_to_bytes(std::uint64_t blocks, std::uint64_t block_size) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(blocks, block_size, &bytes)) return std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

// Both counts are in units of f_frsize, not f_bsize.
std::optional<Room> statvfs_room(const fs::path& path) {
  struct statvfs info {};
  if (statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return Room{blocks_to_bytes(info.f_bavail, info.f_frsize), blocks_to_bytes(info.f_blocks, info.f_frsize)};
}

FreeSpaceProbe& current_probe() {
  static FreeSpaceProbe probe = statvfs_room;
  return probe;
}

// Fails when `needed` bytes clearly do not fit on the file system holding
// `probed`; the message names `place`.
void check_space(const fs::path& probed, const fs::path& place, std::uint64_t needed,
                 const std::string& purpose, SpaceRemedy remedy, std::uint64_t reclaimed) {
  const std::optional<Room> room = current_probe()(probed);
  if (!room) return;
  std::uint64_t available = 0;
  // A sum beyond 64 bits is more than any `needed`, so it passes.
  if (__builtin_add_overflow(room->free, reclaimed, &available)) return;
  const std::uint64_t reserve = space_reserve(room->size);
  // The first comparison guards the unsigned subtraction: 20 MiB available less a 32 MiB reserve
  // would wrap to a huge number and pass.
  if (available >= reserve && needed <= available - reserve) return;
  // The reserve is named only if the write would fit without it; 0 drops that clause.
  throw_no_room(place, purpose, needed, room->free, needed <= available ? reserve : 0, remedy);
}

}  // namespace

std::optional<Room> room_at(const fs::path& path) { return current_probe()(path); }

std::optional<std::uint64_t> free_space(const fs::path& path) {
  const std::optional<Room> room = room_at(path);
  if (!room) return std::nullopt;
  return room->free;
}

// The cap takes over at 8 GiB, where 1/32 is exactly 256 MiB.
std::uint64_t space_reserve(std::uint64_t size) { return std::min(size / 32, RESERVE_CAP); }

void throw_no_room(const fs::path& place, const std::string& purpose, std::uint64_t needed,
                   std::uint64_t free, std::uint64_t reserve, SpaceRemedy remedy) {
  std::string message = "not enough space in " + display_path(place) + " for " + purpose + ": " +
                        format_mb(static_cast<double>(needed), 1) + " MB needed, " +
                        format_mb(static_cast<double>(free), 1) + " MB free";
  if (reserve > 0)
    message += ", of which " + format_mb(static_cast<double>(reserve), 1) +
               " MB stays free for other programs";
  if (remedy == SpaceRemedy::set_tmpdir) message += "; set TMPDIR to a directory with more room";
  throw Failure(message);
}

// Declared only beside the tests: the program always asks statvfs.
void set_free_space_probe(FreeSpaceProbe probe) {
  current_probe() = probe != nullptr ? probe : statvfs_room;
}

void require_space(const fs::path& place, std::uint64_t needed, const std::string& purpose,
                   SpaceRemedy remedy, std::uint64_t reclaimed) {
  check_space(place, place, needed, purpose, remedy, reclaimed);
}

void require_space_for_file(const fs::path& file, std::uint64_t size, const std::string& purpose,
                            SpaceRemedy remedy) {
  fs::path directory = file.parent_path();
  // A bare file name has an empty parent path, which stat would reject.
  if (directory.empty()) directory = ".";
  struct stat st {};
  if (stat(file.c_str(), &st) == 0) {
    // For a regular file, st_blocks counts allocated 512-byte units whatever the block size, so a
    // sparse file reclaims only what it really occupies.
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
