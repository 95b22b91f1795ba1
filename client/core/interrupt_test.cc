#include "core/interrupt.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.h"

namespace vorlen {
namespace {

// Runs `child` in a forked process (so the signal flag and handlers of this
// one stay untouched) and returns its wait status; the child exits 0 when
// `child` returns.
int wait_status_of(const std::function<void()>& child) {
  pid_t pid = fork();
  if (pid == 0) {
    child();
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

TEST(Interrupt, EndsTheProcessByTheSignalThatCame) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    int status = wait_status_of([&] {
      install_interrupt_handlers();
      raise(signal_number);  // noted, not fatal
      if (interrupt_signal() != signal_number) _exit(3);
      try {
        throw_if_interrupted();
        _exit(4);
      } catch (const Interrupted& interrupt) {
        if (interrupt.signal_number != signal_number) _exit(5);
      }
      end_by_interrupt_signal();
      _exit(6);  // still alive: the signal did not end the process
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal_number);
  }
}

TEST(Interrupt, SecondSignalEndsTheProcessAtOnce) {
  // A long cleanup after the first Ctrl-C can be cut short by a second one.
  int status = wait_status_of([] {
    install_interrupt_handlers();
    raise(SIGINT);
    if (interrupt_signal() != SIGINT) _exit(3);
    raise(SIGINT);
    _exit(4);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(Interrupt, NothingHappensWithoutASignal) {
  int status = wait_status_of([] {
    install_interrupt_handlers();
    throw_if_interrupted();
    end_by_interrupt_signal();
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Interrupt, ASignalEndsASleepEarly) {
  struct Row {
    const char* name;
    bool from_another_thread;
  };
  // From another thread, the signal lands before, at or during the sleep,
  // as it happens; in every case a sleep that missed it would last an hour.
  const Row rows[] = {{"signal noted before the sleep", false},
                      {"signal sent by another thread", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int status = wait_status_of([&] {
      install_interrupt_handlers();
      std::thread sender;
      if (row.from_another_thread) {
        sender = std::thread([] {
          // Held back here, the signal can only reach the sleeping thread.
          sigset_t only;
          sigemptyset(&only);
          sigaddset(&only, SIGINT);
          pthread_sigmask(SIG_BLOCK, &only, nullptr);
          kill(getpid(), SIGINT);
        });
      } else {
        raise(SIGINT);
      }
      try {
        sleep_unless_interrupted(std::chrono::hours(1));
        _exit(3);
      } catch (const Interrupted& interrupt) {
        if (sender.joinable()) sender.join();
        if (interrupt.signal_number != SIGINT) _exit(4);
      }
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(Interrupt, ASleepWithoutASignalLastsItsTime) {
  int status = wait_status_of([] {
    install_interrupt_handlers();
    const auto start = std::chrono::steady_clock::now();
    sleep_unless_interrupted(std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(20)) _exit(3);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vorlen
