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

// Bytes that an unprivileged writer may still use on the file system holding
// `path` (f_bavail * f_frsize), or nothing when that cannot be learned.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

// What a failed check suggests after its figures: nothing, where the user
// named the place or cannot move it; or pointing TMPDIR at a roomier
// directory, for the working area the program makes in the system
// temporary directory.
enum class SpaceRemedy { none, set_tmpdir };

// Fails with "not enough space in {place} for {purpose}: {needed} MB needed,
// {free} MB free" (followed by "; " and the remedy, if any) when the file
// system holding `place` clearly lacks `needed` bytes; `reclaimed` bytes
// that the write frees first (a file it replaces) count as free. Unknown
// free space passes.
void require_space(const std::filesystem::path& place, std::uint64_t needed,
                   const std::string& purpose, SpaceRemedy remedy = SpaceRemedy::none,
                   std::uint64_t reclaimed = 0);

// require_space for writing `size` bytes to `file`: checked in its
// directory, with the space of an existing regular file it overwrites
// counted as free. A file that is not a regular one (a device, a FIFO) or a
// directory that does not exist is not checked: opening it tells more.
void require_space_for_file(const std::filesystem::path& file, std::uint64_t size,
                            const std::string& purpose, SpaceRemedy remedy = SpaceRemedy::none);

}  // namespace vorlen
