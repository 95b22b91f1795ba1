// Test-only, loaded with LD_PRELOAD into a program under test: a wait of
// half a second or more with nothing to watch (the pause between two
// download attempts, a second or more, asked for as the time left until its
// deadline) lasts a hundredth of a second instead, and the monotonic clock
// moves on by the time skipped, so the program sees the whole wait as done.
// A signal still ends such a wait at once, as it does the real one.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace {

using PpollFunction = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
using ClockFunction = int (*)(clockid_t, timespec*);

constexpr std::int64_t NANOSECONDS = 1'000'000'000;
constexpr timespec SHORT_WAIT{0, 10'000'000};
constexpr std::int64_t LONG_WAIT_NS = NANOSECONDS / 2;

// Time the waits skipped, added to every reading of the monotonic clock.
std::atomic<std::int64_t> skipped_ns{0};

template <typename Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
  static const auto real = next_definition<PpollFunction>("ppoll");
  if (count != 0 || timeout == nullptr) return real(fds, count, timeout, mask);
  const std::int64_t wanted = timeout->tv_sec * NANOSECONDS + timeout->tv_nsec;
  if (wanted < LONG_WAIT_NS) return real(fds, count, timeout, mask);
  const int result = real(fds, count, &SHORT_WAIT, mask);
  if (result == 0) skipped_ns += wanted - SHORT_WAIT.tv_nsec;
  return result;
}

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
  static const auto real = next_definition<ClockFunction>("clock_gettime");
  const int result = real(clock, now);
  if (result != 0 || clock != CLOCK_MONOTONIC) return result;
  const std::int64_t total = now->tv_sec * NANOSECONDS + now->tv_nsec + skipped_ns.load();
  now->tv_sec = total / NANOSECONDS;
  now->tv_nsec = total % NANOSECONDS;
  return 0;
}
