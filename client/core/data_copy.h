// One file's data copied into another, by the fastest way the kernel takes:
// copy_file_range (a shared extent on btrfs and XFS, no copy at all), then
// sendfile (a copy inside the kernel), then read and write.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace vorlen {

// The ways a copy of a whole tree may still use: one the kernel or a policy
// refuses for one file is refused for every other file between the same two
// file systems, so it is dropped for the rest of the copy. Shared by the
// threads that copy side by side.
struct CopyWays {
  std::atomic<bool> copy_file_range{true};
  std::atomic<bool> sendfile{true};
};

// Called after each piece of a copy with the bytes it covered, holes
// included; a throw stops the copy.
using CopyAdvanced = std::function<void(std::uint64_t bytes)>;

// Copies the `size` bytes of `in` into `out`, a new empty file, region by
// region as SEEK_DATA and SEEK_HOLE tell them, so a hole stays a hole; a
// file that ends early is copied up to its end. Starts writeback as it
// goes. Failures name `from` or `to` (a full disk is named as such).
void copy_file_data(int in, int out, std::uint64_t size, const std::filesystem::path& from,
                    const std::filesystem::path& to, CopyWays& ways, const CopyAdvanced& advanced);

}  // namespace vorlen
