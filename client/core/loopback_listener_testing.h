// Test-only: what the tests' small HTTP servers share. A socket listening
// on 127.0.0.1 at a port the system picks, and the reading of a request
// head and sending of an answer on one connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace vorlen::testing {

class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog) {
    // Requests to these servers never go through a proxy the environment names.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, backlog);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~LoopbackListener() { close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

// The URL of a port on 127.0.0.1 where nothing listens: a request to it is
// refused at once.
inline std::string refused_url() {
  return LoopbackListener(1).url();
}

// Reads from `connection` until `request` holds a whole head (or the peer
// stops sending); what arrived is appended to `request`.
inline void read_request_head(int connection, std::string& request) {
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = read(connection, buffer, sizeof buffer);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
  }
}

// Sends `bytes` whole, or as much as the peer takes before it goes.
// MSG_NOSIGNAL: a client that stops reading early must not end the test
// process with SIGPIPE.
inline void send_whole(int connection, std::string_view bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t put = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) return;
    sent += static_cast<std::size_t>(put);
  }
}

}  // namespace vorlen::testing
