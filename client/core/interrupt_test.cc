#include "core/interrupt.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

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

}  // namespace
}  // namespace vorlen
