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

}  // namespace vorlen::testing
