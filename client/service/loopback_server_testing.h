// Test-only: an HTTP server on 127.0.0.1 that answers one request with a
// canned response and then closes, for tests of the transfer code.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorlen::testing {

class OneShotServer {
 public:
  explicit OneShotServer(std::string response) : response_(std::move(response)) {
    // Requests to this server never go through a proxy the environment names.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    thread_.join();
    close(listener_);
  }
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;

  const std::string& url() const { return url_; }

 private:
  void serve() {
    int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    std::string request;
    char buffer[4096];
    // The head, then as many body bytes as it announces.
    std::size_t wanted = std::string::npos;
    while (wanted == std::string::npos || request.size() < wanted) {
      ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      std::size_t end = request.find("\r\n\r\n");
      if (wanted == std::string::npos && end != std::string::npos) {
        std::size_t length = request.find("Content-Length: ");
        wanted = end + 4 + (length < end ? std::stoul(request.substr(length + 16)) : 0);
      }
    }
    for (std::size_t sent = 0; sent < response_.size();) {
      // MSG_NOSIGNAL: a client that stops reading early must not kill the
      // test process with SIGPIPE.
      ssize_t n = send(connection, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    close(connection);
  }

  std::string response_;
  std::string url_;
  int listener_ = -1;
  std::thread thread_;
};

// Answers successive connections with successive canned responses, each
// sent whole and then closed (a response shorter than the length it
// announces is a cut connection; an empty one closes without answering),
// and keeps every request head. Connections beyond the list get no answer.
class SequenceServer {
 public:
  explicit SequenceServer(std::vector<std::string> responses) : responses_(std::move(responses)) {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~SequenceServer() {
    // Wakes the accept below, which then fails and ends the thread.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  SequenceServer(const SequenceServer&) = delete;
  SequenceServer& operator=(const SequenceServer&) = delete;

  const std::string& url() const { return url_; }

  // The heads of the requests received so far, in order.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (std::size_t index = 0;; ++index) {
      int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request.substr(0, request.find("\r\n\r\n") + 4));
      }
      const std::string response = index < responses_.size() ? responses_[index] : "";
      for (std::size_t sent = 0; sent < response.size();) {
        ssize_t n = send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      close(connection);
    }
  }

  std::vector<std::string> responses_;
  std::string url_;
  int listener_ = -1;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace vorlen::testing
