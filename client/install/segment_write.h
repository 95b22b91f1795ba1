// The writing pass of an archive that the check pass split into segments,
// on every usable CPU.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/space_budget.h"
#include "install/safe_extract.h"

namespace vorlen {

// The second pass for an archive that the check pass split into segments:
// as many threads as there are CPUs to use write them side by side, this
// one among them (it reports the progress and takes the interrupts). The
// first failure stops them all. A file split between segments is made by
// the segment holding its header and written by each, every part at its
// offset, side by side from the moment the file exists. The split files' modes and times, hard links and the
// directories' modes and times come last, in archive order, once every
// file they need is written. Every writer counts its data in `budget`.
void write_members_in_segments(const std::filesystem::path& root, int fd, const std::string& name,
                               std::uint64_t size, const CheckedMembers& checked, SpaceBudget& budget);

}  // namespace vorlen
