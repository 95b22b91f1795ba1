#include "install/archive_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/file_handle.h"
#include "core/interrupt.h"
#include "core/worker.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

// Pieces of the download queued for the check: the download waits when the
// check is this far behind, so memory stays a few pieces whatever the size.
constexpr std::size_t PIECES_QUEUED = 4;
// Pieces in use at once: those queued, the check's and the one filling.
constexpr std::size_t PIECES_IN_USE = PIECES_QUEUED + 2;

using Piece = std::vector<std::uint8_t>;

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

// One check, from the first byte of the file. `pieces` ends closed when the
// download ended whole, and cut with the download's failure when it did not.
struct CheckWhileDownloading::Run {
  Run(const fs::path& archive_file, const fs::path& target_dir);

  void check();

  std::string name;
  fs::path target_dir;
  CheckedMembers checked;
  Crew crew;
  Channel<Piece> pieces{crew, PIECES_QUEUED};
  BlockPool spare{PIECES_IN_USE};
  Workers workers{crew};  // last: stopped and joined before the rest goes
  bool started = false;
};

CheckWhileDownloading::Run::Run(const fs::path& archive_file, const fs::path& target)
    : name(archive_file.string()), target_dir(target) {
  started = workers.start([this] { check(); });
}

void CheckWhileDownloading::Run::check() {
  Piece current;
  std::size_t offset = 0;
  CompressedInput input = [&](std::span<std::uint8_t> buffer) -> std::size_t {
    while (offset == current.size()) {
      std::optional<Piece> next = pieces.receive();
      if (!next) return 0;
      spare.give_back(std::move(current));
      current = std::move(*next);
      offset = 0;
    }
    const std::size_t n = std::min(buffer.size(), current.size() - offset);
    std::memcpy(buffer.data(), current.data() + offset, n);
    offset += n;
    return n;
  };
  checked = check_archive_members(std::move(input), name, target_dir);
}

CheckWhileDownloading::CheckWhileDownloading(fs::path archive_file, fs::path target_dir)
    : archive_file_(std::move(archive_file)),
      target_dir_(std::move(target_dir)),
      run_(std::make_unique<Run>(archive_file_, target_dir_)) {}

CheckWhileDownloading::~CheckWhileDownloading() = default;

void CheckWhileDownloading::feed(std::span<const std::uint8_t> bytes) {
  if (!run_->started) return;
  run_->crew.throw_if_stopped();
  if (bytes.empty()) return;
  Piece piece = run_->spare.take();
  piece.assign(bytes.begin(), bytes.end());
  run_->pieces.send(std::move(piece));
}

void CheckWhileDownloading::restart() {
  run_.reset();  // stops and joins the check of the old bytes first
  run_ = std::make_unique<Run>(archive_file_, target_dir_);
}

void CheckWhileDownloading::catch_up() {
  if (run_->started) run_->pieces.wait_until_drained();
}

CheckedDownload CheckWhileDownloading::finish(std::exception_ptr download_failure) {
  using Verdict = CheckedDownload::Verdict;
  const bool whole = download_failure == nullptr;
  // An interrupt ends the install by its signal, whatever else happened.
  if (std::exception_ptr interrupt = interrupt_failure())
    return {Verdict::download_failed, whole, {}, interrupt};
  if (!run_->started) {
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
  const bool refused_first = run_->crew.failure() != nullptr;
  if (whole) {
    run_->pieces.close();
  } else {
    run_->pieces.cut(download_failure);
  }
  try {
    run_->workers.join();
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
