// Test-only: runs a step at chosen file system events, before the call that
// caused each goes on, so a test makes a change land exactly between two
// looks of the code under test. Uses fanotify's permission events, which
// need CAP_SYS_ADMIN: ready() says whether the gate could be set up.
#pragma once

#include <poll.h>
#include <sys/fanotify.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include "core/file_handle.h"

namespace vorlen::testing {

class FanotifyGate {
 public:
  // Runs `step` at each event of `mask` (FAN_OPEN_PERM, FAN_ACCESS_PERM,
  // FAN_ONDIR) on `watched`, on a thread of its own, and only then lets
  // the call go on.
  FanotifyGate(const std::filesystem::path& watched, std::uint64_t mask, std::function<void()> step)
      : fd_(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY)) {
    if (fd_.get() < 0 || fanotify_mark(fd_.get(), FAN_MARK_ADD, mask, AT_FDCWD, watched.c_str()) != 0)
      return;
    ready_ = true;
    thread_ = std::thread([this, step = std::move(step)] { answer(step); });
  }
  ~FanotifyGate() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  FanotifyGate(const FanotifyGate&) = delete;
  FanotifyGate& operator=(const FanotifyGate&) = delete;

  bool ready() const { return ready_; }

 private:
  void answer(const std::function<void()>& step) {
    while (!stop_) {
      pollfd wanted{fd_.get(), POLLIN, 0};
      if (poll(&wanted, 1, 20) <= 0) continue;  // the bound only lets the stop be seen
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t got = read(fd_.get(), buffer, sizeof buffer);
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        step();
        const fanotify_response allow{event->fd, FAN_ALLOW};
        if (write(fd_.get(), &allow, sizeof allow) != sizeof allow) ADD_FAILURE() << "no answer";
        if (event->fd >= 0) close(event->fd);
      }
    }
  }

  FileHandle fd_;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vorlen::testing
