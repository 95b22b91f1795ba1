#include "install/archive_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/byte_feed.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "core/interrupt.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

// The interrupt that has arrived, if one has.
std::exception_ptr interrupt_failure() {
  try {
    throw_if_interrupted();
  } catch (const Interrupted&) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

// One check, from the first byte of the file. The feed ends closed when
// the download ended whole, and cut with the download's failure when it did
// not.
struct CheckWhileDownloading::Run {
  Run(const fs::path& archive_file, const fs::path& target)
      : name(archive_file.string()), target_dir(target) {}

  std::string name;
  fs::path target_dir;
  CheckedMembers checked;
  // Last: its worker is stopped and joined before the rest goes.
  ByteFeed feed{[this](CompressedInput input) {
    checked = check_archive_members(std::move(input), name, target_dir);
  }};
};

CheckWhileDownloading::CheckWhileDownloading(fs::path archive_file, fs::path target_dir)
    : archive_file_(std::move(archive_file)),
      target_dir_(std::move(target_dir)),
      run_(std::make_unique<Run>(archive_file_, target_dir_)) {}

CheckWhileDownloading::~CheckWhileDownloading() = default;

void CheckWhileDownloading::feed(std::span<const std::uint8_t> bytes) { run_->feed.feed(bytes); }

void CheckWhileDownloading::restart() {
  run_.reset();  // stops and joins the check of the old bytes first
  run_ = std::make_unique<Run>(archive_file_, target_dir_);
}

void CheckWhileDownloading::catch_up() { run_->feed.catch_up(); }

CheckedDownload CheckWhileDownloading::finish(std::exception_ptr download_failure) {
  using Verdict = CheckedDownload::Verdict;
  const bool whole = download_failure == nullptr;
  // An interrupt ends the install by its signal, whatever else happened.
  if (std::exception_ptr interrupt = interrupt_failure())
    return {Verdict::download_failed, whole, {}, interrupt};
  if (!run_->feed.started()) {
    if (!whole) return {Verdict::download_failed, false, {}, download_failure};
    try {
      FileHandle file(::open(archive_file_.c_str(), O_RDONLY | O_CLOEXEC));
      if (file.get() < 0) throw_path_error("cannot read archive", archive_file_.string(), errno);
      return {Verdict::passed, true,
              check_archive_members(read_compressed_file(file.get(), archive_file_.string()),
                                    archive_file_.string(), target_dir_),
              nullptr};
    } catch (const Interrupted&) {
      return {Verdict::download_failed, true, {}, std::current_exception()};
    } catch (const Failure&) {
      return {Verdict::refused, true, {}, std::current_exception()};
    }
  }
  // A failure the check had before the download's came first: the download
  // may even be failing with it, raised by feed() or catch_up().
  const bool refused_first = run_->feed.failure() != nullptr;
  try {
    run_->feed.finish(whole ? nullptr : download_failure);
  } catch (...) {
    if (std::exception_ptr interrupt = interrupt_failure())
      return {Verdict::download_failed, whole, {}, interrupt};
    // The check raising the download's own failure means it took in every
    // byte that arrived and found no fault: the download's failure stands.
    const std::exception_ptr failure = std::current_exception();
    if (!refused_first && failure == download_failure)
      return {Verdict::download_failed, false, {}, download_failure};
    return {Verdict::refused, whole, {}, failure};
  }
  if (!whole) return {Verdict::download_failed, false, {}, download_failure};
  return {Verdict::passed, true, std::move(run_->checked), nullptr};
}

}  // namespace vorlen
