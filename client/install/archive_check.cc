#include "install/archive_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/file_handle.h"
#include "core/worker.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

// Pieces of the download queued for the check: the download waits when the
// check is this far behind, so memory stays a few pieces whatever the size.
constexpr std::size_t PIECES_QUEUED = 4;

using Piece = std::vector<std::uint8_t>;

// Raised inside the check when the download failed: the rest never comes,
// and what the check makes of a cut stream is of no interest.
struct DownloadCut {};

}  // namespace

// One check, from the first byte of the file. An empty piece in `pieces`
// marks a download that failed; a closed channel, one that ended whole.
struct CheckWhileDownloading::Run {
  Run(const fs::path& archive_file, const fs::path& target_dir);

  void check();

  std::string name;
  fs::path target_dir;
  CheckedMembers checked;
  Crew crew;
  Channel<Piece> pieces{crew, PIECES_QUEUED};
  // Every piece is queued, with the check or with the download, so this
  // channel always has room for one more.
  Channel<Piece> spare{crew, PIECES_QUEUED + 2};
  Workers workers{crew};  // last: stopped and joined before the rest goes
  bool started = false;
};

CheckWhileDownloading::Run::Run(const fs::path& archive_file, const fs::path& target)
    : name(archive_file.string()), target_dir(target) {
  started = workers.start([this] {
    try {
      check();
    } catch (const DownloadCut&) {
    }
  });
}

void CheckWhileDownloading::Run::check() {
  Piece current;
  std::size_t offset = 0;
  CompressedInput input = [&](std::span<std::uint8_t> buffer) -> std::size_t {
    while (offset == current.size()) {
      std::optional<Piece> next = pieces.receive();
      if (!next) return 0;
      if (next->empty()) throw DownloadCut();
      if (current.capacity() > 0) spare.send(std::move(current));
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
  Piece piece = run_->spare.try_receive().value_or(Piece());
  piece.assign(bytes.begin(), bytes.end());
  run_->pieces.send(std::move(piece));
}

void CheckWhileDownloading::restart() {
  run_.reset();  // stops and joins the check of the old bytes first
  run_ = std::make_unique<Run>(archive_file_, target_dir_);
}

CheckedMembers CheckWhileDownloading::finish() {
  if (!run_->started) {
    FileHandle file(::open(archive_file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw_path_error("cannot read archive", archive_file_.string(), errno);
    return check_archive_members(read_compressed_file(file.get(), archive_file_.string()),
                                 archive_file_.string(), target_dir_);
  }
  run_->pieces.close();
  run_->workers.join();
  return run_->checked;
}

bool CheckWhileDownloading::refused_what_arrived() {
  if (!run_->started) return false;
  try {
    run_->pieces.send(Piece());
    run_->workers.join();
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    return true;  // the check's failure: it needs no mark to stop
  }
  return false;
}

}  // namespace vorlen
