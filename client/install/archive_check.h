// Checking an archive's members from the bytes its download writes, on a
// thread of its own: the check is done, or nearly, when the last byte
// arrives, and an unsafe member stops the download as soon as it is seen.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <span>

#include "install/safe_extract.h"

namespace vorlen {

// What a download and the check of its bytes came to, in one value.
struct CheckedDownload {
  enum class Verdict {
    passed,           // the download ended whole and every member passed
    refused,          // the check refused a member or the gzip data that arrived
    download_failed,  // the download failed on its own, or was interrupted
  };
  Verdict verdict = Verdict::passed;
  // Whether the download ended whole. A refusal of a download it stopped
  // early is reported as if the download had ended all the same, so that
  // what is printed does not depend on when the check caught up.
  bool download_whole = false;
  CheckedMembers members;       // passed: what the check saw
  std::exception_ptr failure;   // refused: the refusal; download_failed: the download's failure
};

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

  // Waits until the check has taken in every byte fed so far, and raises
  // its failure if it has one: a download about to be taken up again asks
  // first whether the check wants any more.
  void catch_up();

  // The download ended: whole when `download_failure` is null, else with
  // that failure. Waits for the check to see every byte fed, and says what
  // the two came to.
  CheckedDownload finish(std::exception_ptr download_failure);

 private:
  struct Run;
  std::filesystem::path archive_file_;
  std::filesystem::path target_dir_;
  std::unique_ptr<Run> run_;
};

}  // namespace vorlen
