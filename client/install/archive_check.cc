#include "install/archive_check.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdint>

#include "core/interrupt.h"
#include "core/errors.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

// Raised inside the thread when it is told to stop; never leaves it.
struct Abandoned {};

// Reads and drops every queued inotify event: only "something changed" matters.
void drain(int fd) {
  alignas(inotify_event) char events[4096];
  while (::read(fd, events, sizeof events) > 0) {
  }
}

}  // namespace

CheckWhileDownloading::CheckWhileDownloading(fs::path archive_file, fs::path target_dir)
    : archive_file_(std::move(archive_file)), target_dir_(std::move(target_dir)) {
  const fs::path folder = archive_file_.parent_path();
  watch_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (watch_.get() < 0) throw_path_error("cannot watch", folder.string(), errno);
  // Events of every file in the folder: the archive does not exist yet.
  if (inotify_add_watch(watch_.get(), folder.c_str(),
                        IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
    throw_path_error("cannot watch", folder.string(), errno);
  wakeup_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wakeup_.get() < 0)
    throw Failure("cannot create an event descriptor: " + std::string(std::strerror(errno)));
  InterruptsHeldFromNewThreads held;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void CheckWhileDownloading::wake() {
  const std::uint64_t one = 1;
  // A full counter already wakes the thread; nothing else can fail here.
  [[maybe_unused]] ssize_t n = ::write(wakeup_.get(), &one, sizeof one);
}

void CheckWhileDownloading::run(const std::stop_token& stop) {
  std::stop_callback on_stop(stop, [this] { wake(); });
  CheckedMembers checked;
  std::exception_ptr failure;
  try {
    checked = check_archive_members(
        [this, &stop](std::span<std::uint8_t> buffer) { return read_growing(buffer, stop); },
        archive_file_.string(), target_dir_);
  } catch (const Abandoned&) {
    return;
  } catch (...) {
    failure = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  checked_ = checked;
  failure_ = failure;
  check_ended_ = true;
  ended_.notify_all();
}

// The next bytes of the file; at its current end, waits until it grows or
// the download ends. Only an end seen after the download ended is the end.
std::size_t CheckWhileDownloading::read_growing(std::span<std::uint8_t> buffer,
                                                const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) throw Abandoned();
    const bool ended = download_done_.load();
    // Events queued before this point are dropped, so any growth after the
    // read below wakes the wait.
    drain(watch_.get());
    if (file_.get() < 0) {
      file_.reset(::open(archive_file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (file_.get() < 0 && (errno != ENOENT || ended))
        throw_path_error("cannot read archive", archive_file_.string(), errno);
    }
    if (file_.get() >= 0) {
      ssize_t got = ::read(file_.get(), buffer.data(), buffer.size());
      if (got > 0) return static_cast<std::size_t>(got);
      if (got < 0 && errno != EINTR) throw_path_error("cannot read", archive_file_.string(), errno);
      if (got == 0 && ended) return 0;
    }
    pollfd waits[2] = {{watch_.get(), POLLIN, 0}, {wakeup_.get(), POLLIN, 0}};
    if (poll(waits, 2, -1) < 0 && errno != EINTR)
      throw Failure("cannot wait for the download: " + std::string(std::strerror(errno)));
  }
}

CheckedMembers CheckWhileDownloading::finish() {
  download_done_.store(true);
  wake();
  {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return check_ended_; });
  }
  thread_.join();
  if (failure_) std::rethrow_exception(failure_);
  return checked_;
}

}  // namespace vorlen
