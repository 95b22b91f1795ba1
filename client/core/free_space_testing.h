// Test-only: the switch that replaces the file system's answer about free
// space, and a scope in which it does, so tests can pose any amount.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/free_space.h"
#include "core/posed_testing.h"

namespace vorlen {

// What room_at and free_space ask instead of statvfs.
using FreeSpaceProbe = std::optional<Room> (*)(const std::filesystem::path& path);

// Replaces the statvfs lookup behind room_at; nullptr restores it.
void set_free_space_probe(FreeSpaceProbe probe);

}  // namespace vorlen

namespace vorlen::testing {

// Answers every free-space lookup with the probe given until the scope ends.
using PosedFreeSpace = Posed<FreeSpaceProbe, set_free_space_probe>;

// Free space as a disk reports it just before another writer fills it:
// the checks let everything through, and the writes meet the full disk.
inline std::optional<Room> plenty_of_space(const std::filesystem::path&) {
  return Room{std::uint64_t{1} << 40, std::uint64_t{1} << 41};
}

}  // namespace vorlen::testing
