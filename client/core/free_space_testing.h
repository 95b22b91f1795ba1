// Test-only: the switch that replaces the file system's answer about free
// space, and a scope in which it does, so tests can pose any amount.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vorlen {

// What free_space asks instead of statvfs.
using FreeSpaceProbe = std::optional<std::uint64_t> (*)(const std::filesystem::path& path);

// Replaces the statvfs lookup behind free_space; nullptr restores it.
void set_free_space_probe(FreeSpaceProbe probe);

}  // namespace vorlen

namespace vorlen::testing {

// Answers every free-space lookup with `probe` until the scope ends.
class PosedFreeSpace {
 public:
  explicit PosedFreeSpace(FreeSpaceProbe probe) { set_free_space_probe(probe); }
  ~PosedFreeSpace() { set_free_space_probe(nullptr); }
  PosedFreeSpace(const PosedFreeSpace&) = delete;
  PosedFreeSpace& operator=(const PosedFreeSpace&) = delete;
};

}  // namespace vorlen::testing
