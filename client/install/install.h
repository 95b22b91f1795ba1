// Installing an archive from the server as a bottle in the Bottles data
// directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/progress.h"
#include "service/archive_record.h"

namespace vorlen {

// The first record whose bottle name, or failing that whose display name,
// equals `reference` ignoring case; NotFoundError when none does.
ArchiveRecord find_remote_archive(const std::string& base_url, const std::string& reference);

// The directory name a record installs under: its bottle name, its display
// name, the reference, or "unknown-bottle", the first that is not empty.
std::string install_bottle_name(const ArchiveRecord& record,
                                const std::optional<std::string>& reference);

// True when `name` is one path component: not empty, ".", ".." and no "/".
bool is_single_component(const std::string& name);

// Finds `reference` on the server and installs it; returns the exit status.
int install_archive(const std::string& base_url, const std::string& reference,
                    const std::filesystem::path& bottles_dir, bool replace,
                    const ProgressCallback& progress = nullptr);

// Installs `record` into `bottles_dir`: 0 when installed, 1 when the bottle
// exists and `replace` is false. Other failures are raised.
int install_archive_from_metadata(const std::string& base_url, const ArchiveRecord& record,
                                  const std::filesystem::path& bottles_dir, bool replace,
                                  const ProgressCallback& progress = nullptr,
                                  const std::optional<std::string>& reference = std::nullopt);

}  // namespace vorlen
