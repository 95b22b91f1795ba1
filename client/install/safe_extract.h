// Extraction of an archive that came from the server: every member is
// checked before anything is written, then the archive is restored with its
// links, permission bits and times.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "install/archive_segments.h"
#include "core/gzip_reader.h"

namespace vorlen {

// The progress text of the writing pass.
inline constexpr std::string_view EXTRACTING = "Extracting archive\u2026";

// What the check pass saw of an archive: a fingerprint of its member
// headers, so that the extraction can tell it writes the archive that was
// checked (`data_bytes` counts every byte of data it writes), the
// segments that threads may write side by side (none: one stream), and the
// names at the archive's top level in the order their first members come.
struct CheckedMembers : MemberDigest {
  std::vector<ArchiveSegment> segments;
  std::vector<std::string> top_level;
};

// The check pass on its own, over gzip-compressed tar read from `input`
// (`name` shown in failures), for members to land in the existing directory
// `target_dir`. A member that could land outside `target_dir` or be
// written through a link raises Failure("Unsafe archive path detected.");
// other problems raise Failure with a diagnostic. Reports its progress
// against `size` under `stage` only when a stage is given, so without one
// it may run on a thread other than the display's.
CheckedMembers check_archive_members(CompressedInput input, const std::string& name,
                                     const std::filesystem::path& target_dir,
                                     std::uint64_t size = 0, std::string_view stage = {});

// Extracts the gzip-compressed tar at `archive_path`, whose members were
// checked already as it was downloaded, into the existing directory
// `target_dir`: only the writing pass runs. Its members are checked again
// as they are written: one that could land outside `target_dir` or be
// written through a link, or more data than `checked` counted, raises
// Failure before it is written, and headers that differ from `checked`
// raise Failure at the latest once the last member is read.
void safe_extract_tar(const std::filesystem::path& archive_path,
                      const std::filesystem::path& target_dir, const CheckedMembers& checked);

}  // namespace vorlen
