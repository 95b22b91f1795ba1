// Checking an archive's members while its download is still writing it, so
// that the check is done, or nearly, when the last byte arrives.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/file_handle.h"
#include "install/safe_extract.h"

namespace vorlen {

// Runs the check pass of an extraction on a thread of its own, reading the
// archive file as it grows. The thread is stopped and joined when this
// object ends, whatever happened; its failures are raised only by finish().
class CheckWhileDownloading {
 public:
  // Starts checking `archive_file`, which need not exist yet, for members to
  // land in the existing directory `target_dir`. The directory holding the
  // file must exist.
  CheckWhileDownloading(std::filesystem::path archive_file, std::filesystem::path target_dir);
  ~CheckWhileDownloading() = default;
  CheckWhileDownloading(const CheckWhileDownloading&) = delete;
  CheckWhileDownloading& operator=(const CheckWhileDownloading&) = delete;

  // To be called once the download has written the whole file: waits for
  // the check to read the rest and returns what it saw, or raises its
  // failure (Interrupted too, when a signal stopped it).
  CheckedMembers finish();

 private:
  std::size_t read_growing(std::span<std::uint8_t> buffer, const std::stop_token& stop);
  void wake();
  void run(const std::stop_token& stop);

  std::filesystem::path archive_file_;
  std::filesystem::path target_dir_;
  FileHandle watch_;   // inotify: the file appearing or growing
  FileHandle wakeup_;  // eventfd: the download ended, or the check must stop
  FileHandle file_;    // the archive, once it exists; used by the thread only
  std::atomic<bool> download_done_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool check_ended_ = false;
  std::exception_ptr failure_;
  CheckedMembers checked_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace vorlen
