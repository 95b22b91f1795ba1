// Free space on the file system that is about to receive a known number of
// bytes, checked before the first byte is written, so a full disk is named
// at once instead of after minutes of work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vorlen {

// What the space of one extracted or copied tree takes, beyond the bytes of
// its files: a small allowance per entry, well below a real file system's
// block, so the estimate never exceeds what the tree really needs.
constexpr std::uint64_t SPACE_PER_ENTRY = 512;

// The room on one file system: the bytes an unprivileged writer may still
// use (f_bavail * f_frsize) and the file system's whole size.
struct Room {
  std::uint64_t free = 0;
  std::uint64_t size = 0;
};

// The room on the file system holding `path`, or nothing when that cannot
// be learned.
std::optional<Room> room_at(const std::filesystem::path& path);

// Bytes that an unprivileged writer may still use on the file system holding
// `path`, or nothing when that cannot be learned.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

// What a large write leaves free on a file system of `size` bytes for the
// other programs that share it: 1/32 of it, at most 256 MiB. A /tmp or a
// home that a download or a backup filled to its last byte would fail
// every other program's writes (editors, browsers, the desktop's own
// files) until the write ends; 256 MiB covers what those write in the
// minutes a large install takes, and 1/32 keeps a small file system (a
// 64 MiB tmpfs keeps 2 MiB) usable for what it was made for.
std::uint64_t space_reserve(std::uint64_t size);

// What a failed check suggests after its figures: nothing, where the user
// named the place or cannot move it; or pointing TMPDIR at a roomier
// directory, for the working area the program makes in the system
// temporary directory.
enum class SpaceRemedy { none, set_tmpdir };

// Fails with "not enough space in {place} for {purpose}: {needed} MB needed,
// {free} MB free" (followed by "; " and the remedy, if any) when `needed`
// bytes do not fit on the file system holding `place` without taking its
// reserve (space_reserve); when only the reserve stands in the way, the
// figures are followed by ", of which {reserve} MB stays free for other
// programs". `reclaimed` bytes that the write frees first (a file it
// replaces) count as free. Unknown free space passes.
void require_space(const std::filesystem::path& place, std::uint64_t needed,
                   const std::string& purpose, SpaceRemedy remedy = SpaceRemedy::none,
                   std::uint64_t reclaimed = 0);

// Raises the room failure of require_space: `free` is the room the write
// had, `reserve` (when not 0) the part of it kept for other programs.
[[noreturn]] void throw_no_room(const std::filesystem::path& place, const std::string& purpose,
                                std::uint64_t needed, std::uint64_t free, std::uint64_t reserve,
                                SpaceRemedy remedy);

// require_space for writing `size` bytes to `file`: checked in its
// directory, with the space of an existing regular file it overwrites
// counted as free. A file that is not a regular one (a device, a FIFO) or a
// directory that does not exist is not checked: opening it tells more.
void require_space_for_file(const std::filesystem::path& file, std::uint64_t size,
                            const std::string& purpose, SpaceRemedy remedy = SpaceRemedy::none);

}  // namespace vorlen
