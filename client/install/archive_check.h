// Checking an archive's members from the bytes its download writes, on a
// thread of its own: the check is done, or nearly, when the last byte
// arrives, and an unsafe member stops the download as soon as it is seen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "install/safe_extract.h"

namespace vorlen {

// Runs the check pass of an extraction on the bytes it is fed. The thread
// is stopped and joined when this object ends, whatever happened. When the
// system refuses the thread, the check reads the finished file instead.
class CheckWhileDownloading {
 public:
  // Checks `archive_file`, the file the download writes (named in
  // failures), for members to land in the existing directory `target_dir`.
  CheckWhileDownloading(std::filesystem::path archive_file, std::filesystem::path target_dir);
  ~CheckWhileDownloading();
  CheckWhileDownloading(const CheckWhileDownloading&) = delete;
  CheckWhileDownloading& operator=(const CheckWhileDownloading&) = delete;

  // The next bytes written to the file (none at all while the download
  // waits). Raises the check's failure once it has one, which stops the
  // download. Waits while the check is a few blocks behind.
  void feed(std::span<const std::uint8_t> bytes);

  // The file starts over from its first byte: the check does too.
  void restart();

  // The download ended whole: waits for the check to see the rest, and
  // returns what it saw or raises its failure.
  CheckedMembers finish();

  // The download failed: whether the check refused the bytes that did
  // arrive (a member, or the gzip data), rather than only missing the rest.
  // When it did, finish() raises that refusal.
  bool refused_what_arrived();

 private:
  struct Run;
  std::filesystem::path archive_file_;
  std::filesystem::path target_dir_;
  std::unique_ptr<Run> run_;
};

}  // namespace vorlen
