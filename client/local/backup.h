// Packing a local bottle into a gzip-compressed pax tar archive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/file_handle.h"
#include "local/gzip_writer.h"
#include "local/scan.h"

namespace vorlen {

// A packed archive, deleted when its scope ends unless kept, as long as
// its name is still its own (another packing of the same bottle in the
// same second takes the same name). While it
// lives its file is marked in use: the file keeps a second, private name
// whose lock it holds, so that a later run can tell the archive of a run
// killed outright from any other file of that name and remove it.
class PackedArchive {
 public:
  // Takes charge of the archive at `path`, marked by the private name
  // `mark` (empty when the file system could give it none) and the lock
  // held by `in_use`.
  PackedArchive(std::filesystem::path path, std::string mark, int in_use)
      : path_(std::move(path)), mark_(std::move(mark)), in_use_(in_use) {}
  ~PackedArchive() noexcept;
  PackedArchive(const PackedArchive&) = delete;
  PackedArchive& operator=(const PackedArchive&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Leaves the archive in place at scope end; its mark still goes.
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  std::string mark_;
  FileHandle in_use_;
  bool kept_ = false;
};

// Packs `bottle.path` into "{directory}-{%Y%m%d-%H%M%S}.tar.gz" in `output_dir`
// (else the system temporary directory), readable by the user only, and
// returns it marked in use; leaves nothing on failure. `compression` sets
// the block size and threads. Non-ASCII names need a UTF-8 LC_CTYPE, which
// the front-ends set at start.
PackedArchive create_bottle_backup(const BottleRecord& bottle,
                                   const std::optional<std::filesystem::path>& output_dir = std::nullopt,
                                   const GzipOptions& compression = {});

// Removes from `directory` what packings and uploads killed outright left
// there (the OOM killer, SIGKILL): the private files of this user that no
// running process holds, and the archives they mark.
void remove_abandoned_packings(const std::filesystem::path& directory);

}  // namespace vorlen
