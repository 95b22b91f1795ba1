// Test-only: an HTTP server on 127.0.0.1 that answers one request with a
// canned response and then closes, for tests of the transfer code.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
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
  // The bytes from this offset on go out one at a time, `gap` apart, until
  // the client closes the connection.
  std::size_t trickle_from = std::string::npos;
  std::chrono::milliseconds gap{0};
  // When set, makes the bytes from the request's head instead.
  std::function<std::string(const std::string& request_head)> respond;
};

// `bytes`, then silence on a connection left open.
inline Answer stalled_after(std::string bytes) { return Answer(std::move(bytes), true); }

// `bytes` up to `from` at once, the rest a byte at a time `gap` apart.
inline Answer trickled_from(std::string bytes, std::size_t from, std::chrono::milliseconds gap) {
  Answer answer(std::move(bytes));
  answer.trickle_from = from;
  answer.gap = gap;
  return answer;
}

// The answer that `respond` makes from the request's head.
inline Answer made_from_request(std::function<std::string(const std::string& request_head)> respond) {
  Answer answer("");
  answer.respond = std::move(respond);
  return answer;
}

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
        const Answer& answer = responses_[index];
        if (answer.respond) {
          send_whole(connection, answer.respond(request));
        } else if (answer.trickle_from < answer.bytes.size()) {
          trickle(connection, answer);
        } else {
          send_whole(connection, answer.bytes);
        }
        if (answer.hold_open) wait_for_close(connection);
      }
      close(connection);
    }
  }

  // Sends the answer's bytes, those from `trickle_from` on one at a time.
  // The gaps pace the server only: a slower machine sends fewer bytes in a
  // given time, never more.
  static void trickle(int connection, const Answer& answer) {
    send_whole(connection, std::string_view(answer.bytes).substr(0, answer.trickle_from));
    for (std::size_t at = answer.trickle_from; at < answer.bytes.size(); ++at) {
      std::this_thread::sleep_for(answer.gap);
      if (send(connection, answer.bytes.data() + at, 1, MSG_NOSIGNAL) != 1) return;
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
