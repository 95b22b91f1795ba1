// The only door to the HTTP library. One request at a time, HTTP/1.1, no
// redirects, only http and https URLs; proxies as the environment names
// them. No request has a time limit as a whole, but one that moves no byte
// either way for IDLE_BOUND, or fewer than STALL_FLOOR bytes in a
// STALL_WINDOW, is given up on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlen {

// The most bytes of a failure answer's body that are kept and shown.
inline constexpr std::size_t ERROR_DETAIL_LIMIT = 64 * 1024;

// How long a request may move no byte in either direction, connecting
// included, before it counts as broken: short enough that a backup run
// from a timer does not sit on its lock for long behind a server that
// stopped answering; a peer that is gone altogether is found sooner by
// keep-alive probes.
inline constexpr std::chrono::seconds IDLE_BOUND{300};

// A request whose bytes do move, but fewer than STALL_FLOOR of them in
// either direction over a STALL_WINDOW, is stalled as surely as a silent
// one: a byte dripped every few minutes would otherwise hold it for ever.
// 1 KiB in two minutes is under 70 bits a second, below any line still in
// use (a 2400 bit/s modem moves thirty times as much), so a slow line
// finishes; the window is long enough that one lost packet's retransmit
// backoff does not count as a stall.
inline constexpr std::uint64_t STALL_FLOOR = 1024;
inline constexpr std::chrono::seconds STALL_WINDOW{120};

// Once a request's body has gone out whole, the server may check and
// store all of it before it answers (a 40 GB upload is checksummed and
// copied first), and a request cut then and sent again stores the archive
// twice. So that wait is IDLE_BOUND and one second more for each whole
// STORE_RATE bytes of body, the rate a server's disk keeps up at the
// least; a server that is gone meanwhile is found by keep-alive probes.
inline constexpr std::uint64_t STORE_RATE = 100'000'000;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Fills `buffer` with up to `size` bytes of a streamed request body and
// returns how many it wrote.
using BodySource = std::function<std::size_t(char* buffer, std::size_t size)>;

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  HeaderList headers;
  // The body: either whole in memory, or `body_length` bytes from `body_source`.
  std::optional<std::string> body;
  std::uint64_t body_length = 0;
  BodySource body_source;
};

// Status line and headers of the final answer.
struct HttpHead {
  long status = 0;
  std::string reason;
  HeaderList headers;
  // The value of the last header named `name` (any case), if present.
  std::optional<std::string> header(std::string_view name) const;
  // The Content-Length value when it is only the digits 0 to 9 and fits in
  // 64 bits; anything else announces nothing.
  std::optional<std::uint64_t> content_length() const;
};

// Sends `request`. For a 2xx answer, `on_head` runs once before the first
// body byte (also for an empty body) and `on_body` for each piece received,
// and with an empty piece at least ten times a second while the rest of
// the body is awaited, so that it can stop a stalled transfer by throwing.
// Any other final status raises HttpStatusError with the body (its first
// ERROR_DETAIL_LIMIT bytes and "… (cut)" when longer, the rest unread); a
// request that cannot be sent raises ConnectionError; a connection that
// breaks or ends early after that raises ConnectionLost, a malformed answer
// Failure. A request that moves no byte for IDLE_BOUND (after a whole
// body, for the longer wait STORE_RATE gives it) raises ConnectionError
// saying for how long the server stopped answering; one that moves fewer
// than STALL_FLOOR bytes over a STALL_WINDOW raises ConnectionError saying
// so. An answer framed two ways (Content-Length and Transfer-Encoding), or
// whose body runs past its Content-Length, raises Failure before any byte
// past that is handed on. An
// interim answer (1xx) followed by a close is a lost connection, never a
// final status. Exceptions from the callbacks abort the transfer
// and pass through unchanged.
void send_request(const HttpRequest& request,
                  const std::function<void(const HttpHead&)>& on_head,
                  const std::function<void(std::string_view)>& on_body);

// The seconds since 1970 that an HTTP date names, in any of the three forms
// HTTP allows ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37
// GMT", "Sun Nov  6 08:49:37 1994"); nothing when `text` is no date.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// `url` fit for a diagnostic: any password in it replaced by "***".
std::string url_for_display(const std::string& url);

}  // namespace vorlen
