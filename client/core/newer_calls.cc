#include "core/newer_calls.h"
#include "core/newer_calls_testing.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace vorlen {

namespace {

std::atomic<int> openat2_refusal{0};
std::atomic<int> renameat2_refusal{0};

}  // namespace

int open_beneath(int dirfd, const char* path, int flags) {
  if (const int refusal = openat2_refusal.load()) {
    errno = refusal;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    // EAGAIN: a rename elsewhere raced the walk; walk again.
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) return static_cast<int>(fd);
  }
}

int rename_with_flags(const char* from, const char* to, unsigned flags) {
  if (const int refusal = renameat2_refusal.load()) {
    errno = refusal;
    return -1;
  }
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

// ENOSYS: an older kernel. EINVAL: flags the kernel or the file system does
// not know. EPERM and EACCES: a seccomp policy refusing what it does not
// know. A real permission problem answers the same way; the fallback then
// meets it again and reports it.
bool call_refused(int errnum) {
  return errnum == ENOSYS || errnum == EINVAL || errnum == EPERM || errnum == EACCES;
}

// Declared only beside the tests: the program itself never refuses a call.
void refuse_call_for_testing(NewerCall call, int errnum) {
  (call == NewerCall::openat2 ? openat2_refusal : renameat2_refusal).store(errnum);
}

}  // namespace vorlen
