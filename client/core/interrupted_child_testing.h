// Test-only: runs an operation in a child process that is interrupted at a
// point of its own choosing, as a user's Ctrl-C would, and reports how it
// ended. A child, because the signal flag stays set for the rest of a
// process; a point the operation reports itself, because a signal sent
// from outside at "about the right moment" depends on the machine's speed.
//
// The parent starts no thread before it forks (a child forked beside a
// running thread may inherit a lock that thread held, an allocator's say,
// and wait for it forever), so the server the child talks to is answered by
// the parent itself while it waits for the child.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/loopback_listener_testing.h"

namespace vorlen::testing {

// Sends `signal_number` to this process at the first report whose text
// starts with `stage`, and never again. Reports may come from any thread.
class SignalAtStage {
 public:
  SignalAtStage(std::string stage, int signal_number)
      : stage_(std::move(stage)), signal_number_(signal_number) {}

  void operator()(std::string_view text) {
    if (text.substr(0, stage_.size()) == stage_ && !sent_.exchange(true))
      kill(getpid(), signal_number_);
  }

 private:
  std::string stage_;
  int signal_number_;
  std::atomic<bool> sent_{false};
};

// An HTTP server on 127.0.0.1 that answers one request with a canned
// response, served by the parent while a child runs.
class ParentServer {
 public:
  explicit ParentServer(std::string response) : response_(std::move(response)), listener_(1) {}

  const std::string& url() const { return listener_.url(); }

  // Answers one request, unless process `child` ends before it asks.
  void answer_one(pid_t child) const {
    for (;;) {
      pollfd wanted{listener_.fd(), POLLIN, 0};
      if (poll(&wanted, 1, 50) > 0) break;
      siginfo_t ended{};
      if (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == child)
        return;
    }
    const int connection = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    // The requests here have no body: the head is the whole of them.
    std::string request;
    read_request_head(connection, request);
    send_whole(connection, response_);
    close(connection);
  }

 private:
  std::string response_;
  LoopbackListener listener_;
};

// How a child ended.
struct ChildEnd {
  int wait_status = 0;
  std::string output;  // its standard output and error, together

  bool killed_by(int signal_number) const {
    return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signal_number;
  }
  bool exited_with(int status) const {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == status;
  }
  std::string describe() const {
    std::string how = WIFSIGNALED(wait_status) ? "killed by signal " + std::to_string(WTERMSIG(wait_status))
                      : WIFEXITED(wait_status) ? "exited with " + std::to_string(WEXITSTATUS(wait_status))
                                               : "ended somehow";
    return how + "; output: \"" + output + "\"";
  }
};

// Runs `body` in a child as the programs' frame does: interrupt handlers
// installed, an interrupt unwound and then ended by its own signal, any
// other failure printed. The child's output goes to `output_file`, the
// system temporary directory is `temp_dir`. The child never returns into
// the test framework: it ends by the signal or by _exit. `server`, when
// given, answers the child's one request.
inline ChildEnd run_interrupted_child(const std::filesystem::path& output_file,
                                      const std::filesystem::path& temp_dir,
                                      const std::function<int()>& body,
                                      const ParentServer* server = nullptr) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return ChildEnd{-1, "fork failed"};
  if (child == 0) {
    const int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0) _exit(120);
    setenv("TMPDIR", temp_dir.c_str(), 1);
    install_interrupt_handlers();
    int status = 121;
    try {
      status = body();
    } catch (const Interrupted&) {
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "%s\n", failure.what());
      status = 122;
    } catch (...) {
      status = 123;
    }
    std::fflush(nullptr);
    end_by_interrupt_signal();
    _exit(status);
  }
  if (server != nullptr) server->answer_one(child);
  ChildEnd end;
  while (waitpid(child, &end.wait_status, 0) < 0) {
    if (errno != EINTR) return ChildEnd{-1, "waitpid failed"};
  }
  std::ifstream in(output_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  end.output = text.str();
  return end;
}

}  // namespace vorlen::testing
