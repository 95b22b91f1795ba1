#include "core/interrupt.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "core/errors.h"

namespace vorlen {

namespace {

// Set by the handler, read by every thread: worker threads look at it too,
// so it is a lock-free atomic (safe in a handler) rather than a volatile
// sig_atomic_t, which is safe only within one thread.
std::atomic<int> received_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void record_signal(int signal_number) {
  int none = 0;
  received_signal.compare_exchange_strong(none, signal_number);
}

// Holds the interrupt signals back for its lifetime; `previous` is the mask
// to wait under.
struct SignalsHeld {
  sigset_t previous;
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : INTERRUPT_SIGNALS) sigaddset(&held, signal_number);
    sigprocmask(SIG_BLOCK, &held, &previous);
  }
  ~SignalsHeld() noexcept { sigprocmask(SIG_SETMASK, &previous, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};

}  // namespace

void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocked read returns EINTR. SA_RESETHAND: a second
  // Ctrl-C during a long cleanup ends the process instead of being noted.
  action.sa_flags = SA_RESETHAND;
  for (int signal_number : INTERRUPT_SIGNALS) sigaction(signal_number, &action, nullptr);
}

int interrupt_signal() { return received_signal; }

void end_by_interrupt_signal() {
  const int signal_number = received_signal;
  if (signal_number == 0) return;
  std::signal(signal_number, SIG_DFL);
  // A mask inherited from the parent could hold the signal back forever.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signal_number);
}

void throw_if_interrupted() {
  if (const int signal_number = received_signal.load(); signal_number != 0)
    throw Interrupted(signal_number);
}

void wait_until_readable(int fd) {
  // A signal that lands between a check of the flag and a blocking call
  // would leave the call waiting for input that may never come. With the
  // signals held back, a check and then ppoll, which lets them through only
  // while it waits, leave no such gap.
  SignalsHeld held;
  for (;;) {
    throw_if_interrupted();
    pollfd wanted{fd, POLLIN, 0};
    if (ppoll(&wanted, 1, nullptr, &held.previous) >= 0) return;
    if (errno != EINTR) throw Failure(std::string("cannot wait for input: ") + std::strerror(errno));
  }
}

void sleep_unless_interrupted(std::chrono::milliseconds duration) {
  // The same gapless wait as above, with a deadline and nothing to watch.
  SignalsHeld held;
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    throw_if_interrupted();
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 left - seconds).count())};
    if (ppoll(nullptr, 0, &timeout, &held.previous) < 0 && errno != EINTR)
      throw Failure(std::string("cannot wait: ") + std::strerror(errno));
  }
}

}  // namespace vorlen
