#include "service/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "service/http_testing.h"
#include "service/loopback_server_testing.h"

namespace vorlen {
namespace {

TEST(ParseHttpDate, ReadsTheThreeFormsOfAnHttpDate) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Row rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"\"v1\"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_http_date(row.text), row.seconds);
  }
}

TEST(UrlForDisplay, HidesPasswordsOnly) {
  struct Row {
    const char* name;
    const char* url;
    const char* shown;
  };
  const Row rows[] = {
      {"no credentials kept as typed", "http://example.org:8080/base/", "http://example.org:8080/base/"},
      {"user without password", "http://user@example.org", "http://user@example.org"},
      {"password", "http://user:secret@example.org/x", "http://user:***@example.org/x"},
      {"password and port", "https://u:p%40ss@h:81", "https://u:***@h:81/"},
      {"unparsable with password", "http://us er:se cret@h/x", "http://us er:***@h/x"},
      {"no scheme", "user:secret@host:8080/x", "user:***@host:8080/x"},
      {"at sign in the path only", "http://host/a:b@c", "http://host/a:b@c"},
      {"last at sign ends the credentials", "http://u:a@b@host", "http://u:***@host"},
      {"not a URL at all", "::::", "::::"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(url_for_display(row.url), row.shown);
  }
}

TEST(SendRequest, InvalidUrlDiagnosticsNeverShowThePassword) {
  const char* urls[] = {"ftp://user:secret@127.0.0.1/", "http://user:secret@[::1/",
                        "user:secret@127.0.0.1:8080"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    HttpRequest request;
    request.url = url;
    try {
      send_request(request, nullptr, nullptr);
      ADD_FAILURE() << "no failure";
    } catch (const ConnectionError& failure) {
      ADD_FAILURE() << "sent anyway: " << failure.what();
    } catch (const Failure& failure) {
      std::string message = failure.what();
      EXPECT_NE(message.find("invalid server URL"), std::string::npos) << message;
      EXPECT_EQ(message.find("secret"), std::string::npos) << message;
      EXPECT_NE(message.find("user:***@"), std::string::npos) << message;
    }
  }
}

TEST(SendRequest, AnOptionTheLibraryRefusesFailsTheRequest) {
  HttpRequest request;
  request.url = "http://127.0.0.1:1/archives";
  request.method = std::string(9 * 1024 * 1024, 'X');  // beyond the library's input limit
  try {
    send_request(request, nullptr, nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const ConnectionError& failure) {
    ADD_FAILURE() << "sent without the option: " << failure.what();
  } catch (const Failure& failure) {
    EXPECT_NE(std::string(failure.what()).find("CURLOPT_CUSTOMREQUEST"), std::string::npos)
        << failure.what();
  }
}

TEST(SendRequest, KeepsAtMostTheErrorDetailLimitOfAFailureBody) {
  const std::string e_acute = "\xC3\xA9";
  struct Row {
    const char* name;
    std::string body;
    std::string expected;
  };
  std::string accents;
  for (std::size_t i = 0; i < ERROR_DETAIL_LIMIT; i += 2) accents += e_acute;
  const Row rows[] = {
      {"exactly the limit", std::string(ERROR_DETAIL_LIMIT, 'a'), std::string(ERROR_DETAIL_LIMIT, 'a')},
      {"one byte more", std::string(ERROR_DETAIL_LIMIT + 1, 'a'),
       std::string(ERROR_DETAIL_LIMIT, 'a') + "\u2026 (cut)"},
      {"a megabyte", std::string(1 << 20, 'b'), std::string(ERROR_DETAIL_LIMIT, 'b') + "\u2026 (cut)"},
      {"cut inside a character", "x" + accents,
       "x" + accents.substr(0, ERROR_DETAIL_LIMIT - 2) + "\u2026 (cut)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::OneShotServer server("HTTP/1.1 500 Internal Server Error\r\nContent-Length: " +
                                  std::to_string(row.body.size()) + "\r\n\r\n" + row.body);
    HttpRequest request;
    request.url = server.url() + "/archives";
    try {
      send_request(request, nullptr, nullptr);
      ADD_FAILURE() << "no failure";
    } catch (const HttpStatusError& failure) {
      EXPECT_EQ(failure.status, 500);
      EXPECT_EQ(failure.body.size(), row.expected.size());
      EXPECT_TRUE(failure.body == row.expected);
    }
  }
}

// The body is handed on in order and whole; a connection cut midway hands
// on every byte that arrived before the failure is raised, since a resumed
// download asks for what follows them.
TEST(SendRequest, HandsOnEveryBodyByteThatArrived) {
  std::string body;
  for (std::size_t i = 0; body.size() < 3 * 1024 * 1024 + 777; ++i) body += std::to_string(i) + ",";
  struct Row {
    const char* name;
    std::size_t sent;
  };
  const Row rows[] = {{"whole", body.size()}, {"cut after 2 MiB and a bit", 2 * 1024 * 1024 + 5}, {"cut early", 100}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body.substr(0, row.sent));
    HttpRequest request;
    request.url = server.url() + "/archives/1/download";
    std::string received;
    auto on_body = [&](std::string_view piece) { received.append(piece); };
    try {
      send_request(request, nullptr, on_body);
      EXPECT_EQ(row.sent, body.size());
    } catch (const ConnectionLost&) {
      EXPECT_LT(row.sent, body.size());
    }
    EXPECT_TRUE(received == body.substr(0, row.sent)) << received.size() << " bytes handed on";
  }
}


// The bound on unsent bytes (TCP_NOTSENT_LOWAT) of this process's socket
// connected to `port` on 127.0.0.1; 0 when it has none.
std::optional<int> unsent_limit_of_socket_to(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port)
      continue;
    int limit = -1;
    length = sizeof limit;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, &length) != 0) return std::nullopt;
    return limit;
  }
  return std::nullopt;
}

// A streamed body keeps little unsent in its socket, so that it goes out
// from this program's sends rather than from the server's
// acknowledgements; the body still arrives whole.
TEST(SendRequest, AStreamedBodyLeavesLittleUnsentInTheSocket) {
  testing::OneShotServer server("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}");
  const int port = std::stoi(server.url().substr(server.url().rfind(':') + 1));
  HttpRequest request;
  request.url = server.url() + "/archives";
  request.method = "POST";
  request.body_length = 5 * 1024 * 1024 + 3;
  std::uint64_t produced = 0;
  std::optional<int> limit_while_sending;
  request.body_source = [&](char* buffer, std::size_t size) {
    if (!limit_while_sending) limit_while_sending = unsent_limit_of_socket_to(port);
    std::memset(buffer, 'x', size);
    produced += size;
    return size;
  };
  std::string answer;
  send_request(request, nullptr, [&](std::string_view piece) { answer.append(piece); });
  EXPECT_EQ(answer, "{}");
  EXPECT_EQ(produced, request.body_length);
  ASSERT_TRUE(limit_while_sending.has_value()) << "no socket to the server while the body was made";
  EXPECT_GT(*limit_while_sending, 0);
  EXPECT_LE(*limit_while_sending, 128 * 1024);
}

// An interim answer is never the final one: a connection that closes after
// it ended without an answer, as if it had closed at once.
TEST(SendRequest, AnInterimAnswerThenACloseIsALostConnection) {
  for (const char* interim : {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"}) {
    SCOPED_TRACE(interim);
    testing::OneShotServer server(interim);
    HttpRequest request;
    request.url = server.url() + "/archives";
    EXPECT_THROW(
        {
          try {
            send_request(request, nullptr, nullptr);
          } catch (const HttpStatusError& failure) {
            ADD_FAILURE() << "taken as the final status " << failure.status;
          }
        },
        ConnectionLost);
  }
}

// Header bytes are activity as body bytes are: a head that comes a byte at
// a time, each well within the idle bound, is waited for however long the
// whole of it takes, and even a line longer than the bound in coming.
TEST(SendRequest, AHeadTrickledAByteAtATimeIsNotCut) {
  const ScopedIdleBound bound(std::chrono::milliseconds(1000));
  const std::string response = "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(200, 'p') +
                               "\r\nContent-Length: 2\r\n\r\n{}";
  testing::SequenceServer server(
      std::vector<testing::Answer>{testing::trickled_from(response, 0, std::chrono::milliseconds(10))});
  HttpRequest request;
  request.url = server.url() + "/archives";
  std::string answer;
  send_request(request, nullptr, [&](std::string_view piece) { answer.append(piece); });
  EXPECT_EQ(answer, "{}");
}

}  // namespace
}  // namespace vorlen
