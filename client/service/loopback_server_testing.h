// Test-only: an HTTP server on 127.0.0.1 that answers one request with a
// canned response and then closes, for tests of the transfer code.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/loopback_listener_testing.h"

namespace vorlen::testing {

class OneShotServer {
 public:
  explicit OneShotServer(std::string response) : response_(std::move(response)), listener_(1) {
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() { thread_.join(); }
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;

  const std::string& url() const { return listener_.url(); }

 private:
  void serve() {
    const int connection = accept(listener_.fd(), nullptr, nullptr);
    if (connection < 0) return;
    // The head, then as many body bytes as it announces.
    std::string request;
    read_request_head(connection, request);
    if (const std::size_t end = request.find("\r\n\r\n"); end != std::string::npos) {
      const std::size_t length = request.find("Content-Length: ");
      const std::size_t wanted = end + 4 + (length < end ? std::stoul(request.substr(length + 16)) : 0);
      char buffer[4096];
      while (request.size() < wanted) {
        const ssize_t got = read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
    }
    send_whole(connection, response_);
    close(connection);
  }

  std::string response_;
  LoopbackListener listener_;
  std::thread thread_;
};

// One canned response of a SequenceServer.
struct Answer {
  explicit Answer(std::string bytes, bool hold_open = false)
      : bytes(std::move(bytes)), hold_open(hold_open) {}
  std::string bytes;
  // After the bytes, the connection stays open and silent, as a stalled
  // server leaves it, until the client closes it.
  bool hold_open = false;
};

// `bytes`, then silence on a connection left open.
inline Answer stalled_after(std::string bytes) { return Answer(std::move(bytes), true); }

// Answers successive connections with successive canned responses, each
// sent whole and then closed (a response shorter than the length it
// announces is a cut connection; an empty one closes without answering),
// and keeps every request head. Connections beyond the list get no answer.
class SequenceServer {
 public:
  explicit SequenceServer(std::vector<std::string> responses) : listener_(8) {
    for (std::string& response : responses) responses_.emplace_back(std::move(response));
    thread_ = std::thread([this] { serve(); });
  }
  explicit SequenceServer(std::vector<Answer> answers) : responses_(std::move(answers)), listener_(8) {
    thread_ = std::thread([this] { serve(); });
  }
  ~SequenceServer() {
    // Wakes the accept below, which then fails and ends the thread.
    shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  SequenceServer(const SequenceServer&) = delete;
  SequenceServer& operator=(const SequenceServer&) = delete;

  const std::string& url() const { return listener_.url(); }

  // The heads of the requests received so far, in order.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (std::size_t index = 0;; ++index) {
      const int connection = accept(listener_.fd(), nullptr, nullptr);
      if (connection < 0) return;
      std::string request;
      read_request_head(connection, request);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request.substr(0, request.find("\r\n\r\n") + 4));
      }
      if (index < responses_.size()) {
        send_whole(connection, responses_[index].bytes);
        if (responses_[index].hold_open) wait_for_close(connection);
      }
      close(connection);
    }
  }

  // Reads (and drops) whatever the client still sends until it closes.
  static void wait_for_close(int connection) {
    char buffer[4096];
    while (read(connection, buffer, sizeof buffer) > 0) {
    }
  }

  std::vector<Answer> responses_;
  LoopbackListener listener_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace vorlen::testing
