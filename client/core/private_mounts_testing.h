// Test-only: a mount namespace of the calling thread's own, so that what a
// test mounts is seen by no other process and goes when the test ends.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vorlen::testing {

// Moves the calling thread into a private copy of its mount namespace, and
// back (with its working directory) when the scope ends; the copy and its
// mounts then go. Needs root; `error` says why it failed.
class PrivateMounts {
 public:
  PrivateMounts() {
    if (home_ < 0 || cwd_ < 0 || unshare(CLONE_NEWNS) != 0) {
      error = std::strerror(errno);
      return;
    }
    entered_ = true;
    // Without this, mounts below a shared mount would reach the namespace
    // left behind.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) error = std::strerror(errno);
  }
  ~PrivateMounts() {
    // Joining a namespace moves to its root directory: the working
    // directory is set again after.
    if (entered_ && setns(home_, CLONE_NEWNS) == 0 && fchdir(cwd_) != 0) {
    }
    if (home_ >= 0) close(home_);
    if (cwd_ >= 0) close(cwd_);
  }
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  bool ready() const { return entered_ && error.empty(); }
  std::string error;

 private:
  int home_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  int cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool entered_ = false;
};

}  // namespace vorlen::testing
