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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/interrupt.h"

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
  explicit ParentServer(std::string response) : response_(std::move(response)) {
    // Requests to this server never go through a proxy the environment names.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~ParentServer() { close(listener_); }
  ParentServer(const ParentServer&) = delete;
  ParentServer& operator=(const ParentServer&) = delete;

  const std::string& url() const { return url_; }

  // Answers one request, unless process `child` ends before it asks.
  void answer_one(pid_t child) const {
    for (;;) {
      pollfd wanted{listener_, POLLIN, 0};
      if (poll(&wanted, 1, 50) > 0) break;
      siginfo_t ended{};
      if (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == child)
        return;
    }
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    // The requests here have no body: the head is the whole of them.
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    for (std::size_t sent = 0; sent < response_.size();) {
      // MSG_NOSIGNAL: a child that dies mid-answer must not kill the test.
      const ssize_t put = send(connection, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) break;
      sent += static_cast<std::size_t>(put);
    }
    close(connection);
  }

 private:
  std::string response_;
  std::string url_;
  int listener_ = -1;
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

// What a tree holds, by path relative to `root`: "dir", "file:" with the
// size and a digest of the content, or "link:" and the target. Links are
// never followed.
inline std::map<std::string, std::string> tree_contents(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) {
      tree[name] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      tree[name] = "dir";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      const std::string content = bytes.str();
      tree[name] = "file:" + std::to_string(content.size()) + ":" +
                   std::to_string(std::hash<std::string>{}(content));
    }
  }
  return tree;
}

// The names in `dir`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vorlen::testing
