#include "service/http.h"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <strings.h>
#include <vector>

#include "core/defaults.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "service/http_testing.h"

namespace vorlen {

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

std::chrono::milliseconds& idle_bound_override() {
  static std::chrono::milliseconds bound{0};
  return bound;
}

std::chrono::milliseconds idle_bound() {
  const std::chrono::milliseconds bound = idle_bound_override();
  return bound.count() > 0 ? bound : std::chrono::milliseconds(IDLE_BOUND);
}

struct StallFloor {
  std::uint64_t bytes = 0;
  std::chrono::milliseconds window{0};
};

StallFloor& stall_floor_override() {
  static StallFloor floor;
  return floor;
}

std::uint64_t stall_floor() {
  const std::uint64_t bytes = stall_floor_override().bytes;
  return bytes > 0 ? bytes : STALL_FLOOR;
}

std::chrono::milliseconds stall_window() {
  const std::chrono::milliseconds window = stall_floor_override().window;
  return window.count() > 0 ? window : std::chrono::milliseconds(STALL_WINDOW);
}

// The wait for the answer once a body of `body_size` bytes went out whole.
std::chrono::milliseconds answer_wait(std::uint64_t body_size) {
  return idle_bound() + std::chrono::seconds(body_size / STORE_RATE);
}

// "300 seconds", or in milliseconds for a span of no whole seconds.
std::string duration_text(std::chrono::milliseconds span) {
  if (span.count() == 1000) return "1 second";
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " seconds";
  return std::to_string(span.count()) + " milliseconds";
}

ConnectionError server_stopped_answering(std::chrono::milliseconds bound) {
  return ConnectionError("the server stopped answering: nothing came or went for " + duration_text(bound));
}

ConnectionError server_stalled() {
  return ConnectionError("the server all but stopped answering: fewer than " + std::to_string(stall_floor()) +
                         " bytes came or went in " + duration_text(stall_window()));
}

// Silence after which the connection is probed, the time between probes,
// and the unanswered probes that end it: a peer gone without a word is
// found two minutes into a silence, however long the wait it interrupts.
constexpr long TCP_KEEPALIVE_IDLE_SECONDS = 60;
constexpr long TCP_KEEPALIVE_INTERVAL_SECONDS = 10;
constexpr int TCP_KEEPALIVE_PROBES = 6;

void init_library_once() {
  static const bool initialised = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Failure("cannot start the HTTP library");
    return true;
  }();
  (void)initialised;
}

// A password found between "://" (or the start) and the last "@" before the
// host's end is masked by hand, for text that the URL parser rejects.
std::string mask_password_by_hand(const std::string& url) {
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  std::size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon) + ":***" + url.substr(at);
}

}  // namespace

std::string url_for_display(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) throw std::bad_alloc();
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return mask_password_by_hand(url);
  char* raw_password = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_PASSWORD, &raw_password, 0) != CURLUE_OK)
    return url;  // no password: shown exactly as the user wrote it
  curl_free(raw_password);
  char* raw_shown = nullptr;
  if (curl_url_set(parsed.get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_URL, &raw_shown, 0) != CURLUE_OK)
    return mask_password_by_hand(url);
  std::unique_ptr<char, CurlTextDeleter> shown(raw_shown);
  return shown.get();
}

namespace {

// Only absolute http and https URLs are sent; no scheme is ever guessed.
// Returns the scheme.
std::string check_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) throw std::bad_alloc();
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    throw Failure("invalid server URL '" + url_for_display(url) + "': " + curl_url_strerror(rc));
  char* raw_scheme = nullptr;
  CURLUcode rc = curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme, 0);
  std::unique_ptr<char, CurlTextDeleter> scheme(raw_scheme);
  if (rc != CURLUE_OK || !scheme ||
      (std::strcmp(scheme.get(), "http") != 0 && std::strcmp(scheme.get(), "https") != 0))
    throw Failure("invalid server URL '" + url_for_display(url) +
                  "': only http and https are supported");
  return scheme.get();
}

// Sets one option of the handle; a refused option fails the request rather
// than sending it without that option.
template <typename Value>
void set_option(CURL* handle, CURLoption option, const char* name, Value value) {
  if (CURLcode rc = curl_easy_setopt(handle, option, value); rc != CURLE_OK)
    throw Failure(std::string("cannot set the HTTP option ") + name + ": " + curl_easy_strerror(rc));
}

// The most body bytes handed on at once.
constexpr std::size_t BODY_BLOCK = 256 * 1024;

// The connections the library opened for one request, so that the bytes
// arriving on them are counted as they arrive, a header's included, and not
// only as the library hands them on (a header, a whole line at a time).
struct OpenSockets {
  // Whether a streamed body goes out on them.
  bool limit_unsent = false;
  std::vector<curl_socket_t> fds;
};

// The bytes that arrived on `sockets` as the kernel counts them; nothing
// when it cannot say.
std::optional<std::uint64_t> socket_bytes_received(const OpenSockets& sockets) {
  if (sockets.fds.empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (const curl_socket_t fd : sockets.fds) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
      return std::nullopt;
    total += info.tcpi_bytes_received;
  }
  return total;
}

// Everything the callbacks share during one transfer.
struct Transfer {
  const HttpRequest* request = nullptr;
  const std::function<void(const HttpHead&)>* on_head = nullptr;
  const std::function<void(std::string_view)>* on_body = nullptr;
  HttpHead head;
  bool head_delivered = false;
  std::string error_body;  // body of a non-2xx answer, at most ERROR_DETAIL_LIMIT bytes
  bool error_body_cut = false;
  std::uint64_t body_sent = 0;
  std::exception_ptr callback_error;
  // The request's own body size, and the connections it went out on; their
  // bytes are counted only on plain http, since over TLS the socket also
  // carries the handshake and session tickets, which are no answer.
  std::uint64_t body_size = 0;
  const OpenSockets* sockets = nullptr;
  bool count_socket_bytes = false;
  // Header bytes the library handed over, and the answer's bytes so far
  // (header and body) by the best count there is.
  std::uint64_t header_bytes = 0;
  std::uint64_t received = 0;
  // When a byte last went out or came in, and the bytes both ways then.
  std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
  std::uint64_t moved_bytes = 0;
  // The window the stall floor is judged over: its start, and the bytes
  // both ways then.
  std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
  std::uint64_t window_bytes = 0;
  // The final answer's framing was checked; the body length it announces,
  // and the body bytes received so far.
  bool framing_checked = false;
  std::optional<std::uint64_t> announced_length;
  std::uint64_t body_received = 0;
  // Body bytes not yet handed on. The library hands the body over in
  // pieces of 16 KiB at most, whatever it has read; they are gathered into
  // blocks of up to BODY_BLOCK, so that the owner writes, checks and
  // reports per block rather than per piece.
  std::string pending;

  bool success() const { return head.status >= 200 && head.status <= 299; }

  void moved() { last_moved = std::chrono::steady_clock::now(); }

  // The owner's own time with the bytes since `start` (a reader that waits
  // for room, a slow disk) is no silence or slowness of the server's.
  void excuse_since(std::chrono::steady_clock::time_point start) {
    const auto spent = std::chrono::steady_clock::now() - start;
    last_moved += spent;
    window_start += spent;
  }

  // Hands on the bytes gathered so far, once: a block the owner failed on
  // is not handed on again, and nothing is after a failure.
  void deliver_pending() {
    if (pending.empty() || callback_error) return;
    const auto start = std::chrono::steady_clock::now();
    try {
      (*on_body)(pending);
    } catch (...) {
      pending.clear();
      throw;
    }
    pending.clear();
    excuse_since(start);
  }

  void deliver_head() {
    if (head_delivered) return;
    head_delivered = true;
    if (success() && *on_head) (*on_head)(head);
  }
};

std::string trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return std::string(line);
}

// Every status line starts a new header block; only the final answer's block
// is kept, so interim "100 Continue" answers leave nothing behind.
void take_header_line(Transfer& transfer, std::string_view raw) {
  std::string line = trim_line(raw);
  if (line.rfind("HTTP/", 0) == 0) {
    transfer.head = HttpHead{};
    std::size_t first = line.find(' ');
    if (first != std::string::npos) {
      std::size_t second = line.find(' ', first + 1);
      transfer.head.status = std::strtol(line.c_str() + first + 1, nullptr, 10);
      if (second != std::string::npos) transfer.head.reason = line.substr(second + 1);
    }
  } else if (std::size_t colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    std::size_t start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? "" : value.substr(start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    transfer.head.headers.emplace_back(line.substr(0, colon), value);
  }
}

// An answer says its length one way. With both Content-Length and
// Transfer-Encoding, or two different lengths, this program and the server
// (or a proxy between them) may each take other bytes for the body: the
// library would follow the chunks, which may never end, so the answer is
// refused before any of its body is handed on.
void check_framing(const HttpHead& head) {
  std::optional<std::string> length;
  bool encoded = false;
  for (const auto& [name, value] : head.headers) {
    if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
      encoded = true;
    } else if (strcasecmp(name.c_str(), "Content-Length") == 0) {
      if (length && *length != value)
        throw Failure("the server's answer is malformed: it announces two different lengths");
      length = value;
    }
  }
  if (length && encoded)
    throw Failure("the server's answer is malformed: it has both Content-Length and Transfer-Encoding");
}

// The callbacks run inside the C library: nothing may be thrown through it,
// so each one parks its exception for send_request to raise afterwards.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  transfer->moved();
  try {
    const std::string_view line(data, size * count);
    transfer->header_bytes += line.size();
    take_header_line(*transfer, line);
    // The empty line ends a header block; a final answer's is checked once.
    if (trim_line(line).empty() && transfer->head.status >= 200 && !transfer->framing_checked) {
      transfer->framing_checked = true;
      check_framing(transfer->head);
      transfer->announced_length = transfer->head.content_length();
    }
    return size * count;
  } catch (...) {
    transfer->callback_error = std::current_exception();
    return 0;
  }
}

// Keeps at most ERROR_DETAIL_LIMIT bytes of a failure answer; once more
// arrives the transfer stops, since the rest would never be shown.
std::size_t keep_error_body(Transfer& transfer, const char* data, std::size_t length) {
  std::size_t room = ERROR_DETAIL_LIMIT - transfer.error_body.size();
  if (length <= room) {
    transfer.error_body.append(data, length);
    return length;
  }
  transfer.error_body.append(data, room);
  transfer.error_body_cut = true;
  return CURL_WRITEFUNC_ERROR;
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  std::size_t length = size * count;
  transfer->moved();
  try {
    transfer->deliver_head();
    if (!transfer->success()) return keep_error_body(*transfer, data, length);
    // Bytes past the announced length are no part of this answer, however
    // it is framed: none of them is handed on.
    transfer->body_received += length;
    if (transfer->announced_length && transfer->body_received > *transfer->announced_length)
      throw Failure("the server's answer is malformed: its body runs past the " +
                    std::to_string(*transfer->announced_length) + " bytes its Content-Length announces");
    if (!*transfer->on_body) return length;
    if (transfer->pending.capacity() < BODY_BLOCK) transfer->pending.reserve(BODY_BLOCK);
    transfer->pending.append(data, length);
    if (transfer->pending.size() >= BODY_BLOCK) transfer->deliver_pending();
    return length;
  } catch (...) {
    transfer->callback_error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

// A cut failure body ends on a whole UTF-8 sequence, then the mark.
std::string with_cut_mark(std::string body) {
  std::size_t lead = body.size();
  while (lead > 0 && body.size() - lead < 4 &&
         (static_cast<unsigned char>(body[lead - 1]) & 0xC0) == 0x80)
    --lead;
  if (lead > 0) {
    auto first = static_cast<unsigned char>(body[lead - 1]);
    std::size_t needed = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    if (body.size() - (lead - 1) < needed) body.resize(lead - 1);
  }
  return body + "\u2026 (cut)";
}

std::size_t on_body_request(char* buffer, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  try {
    std::uint64_t left = transfer->request->body_length - transfer->body_sent;
    std::size_t wanted = size * count;
    if (left < wanted) wanted = static_cast<std::size_t>(left);
    const auto start = std::chrono::steady_clock::now();
    std::size_t produced = wanted == 0 ? 0 : transfer->request->body_source(buffer, wanted);
    if (wanted != 0 && produced == 0) throw Failure("the request body ended before its announced length");
    transfer->body_sent += produced;
    transfer->excuse_since(start);
    transfer->moved();
    return produced;
  } catch (...) {
    transfer->callback_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// Counts the bytes that crossed the connection either way (`down` body
// bytes received and `up` sent, as the library counts them) and ends a
// transfer that stays silent past its bound, or that moves bytes but fewer
// than the stall floor over a window.
void watch_pace(Transfer& transfer, std::uint64_t down, std::uint64_t up) {
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t received = down + transfer.header_bytes;
  if (transfer.count_socket_bytes) {
    if (std::optional<std::uint64_t> arrived = socket_bytes_received(*transfer.sockets))
      received = std::max(received, *arrived);
  }
  // A connection closed at the end no longer counts; the count never falls.
  transfer.received = std::max(transfer.received, received);
  const std::uint64_t moved = transfer.received + up;
  if (moved != transfer.moved_bytes) {
    transfer.moved_bytes = moved;
    transfer.last_moved = now;
  }
  // Once the whole request is out and before the answer begins, the server
  // may be storing the body: only silence counts then, for a longer wait.
  const bool awaiting_answer = up >= transfer.body_size && transfer.received == 0;
  if (awaiting_answer) {
    transfer.window_start = now;
    transfer.window_bytes = moved;
  }
  const std::chrono::milliseconds silence = awaiting_answer ? answer_wait(transfer.body_size) : idle_bound();
  if (now - transfer.last_moved >= silence) throw server_stopped_answering(silence);
  if (now - transfer.window_start >= stall_window()) {
    // A window with no byte at all is silence, which the bound above judges.
    const std::uint64_t in_window = moved - transfer.window_bytes;
    if (in_window > 0 && in_window < stall_floor()) throw server_stalled();
    transfer.window_start = now;
    transfer.window_bytes = moved;
  }
}

// Runs after each read from the network and between the transfer's waits:
// an interrupt stops it, and so does a transfer that is silent or stalled
// (watch_pace); while a body is coming, the bytes gathered so far are
// handed on, or else the body callback gets an empty piece, which lets its
// owner stop a transfer that has nothing to deliver.
int on_progress(void* context, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  if (interrupt_signal() != 0) return 1;
  auto* transfer = static_cast<Transfer*>(context);
  if (transfer->callback_error) return 1;  // a callback failed: the transfer ends
  try {
    watch_pace(*transfer, static_cast<std::uint64_t>(down), static_cast<std::uint64_t>(up));
    if (transfer->head_delivered && transfer->success() && *transfer->on_body) {
      if (transfer->pending.empty()) {
        const auto start = std::chrono::steady_clock::now();
        (*transfer->on_body)(std::string_view());
        transfer->excuse_since(start);
      } else {
        transfer->deliver_pending();
      }
    }
    return 0;
  } catch (...) {
    transfer->callback_error = std::current_exception();
    return 1;
  }
}

// A streamed body is read in pieces of this size. Larger pieces cost fewer
// calls; smaller ones pause the sending for less time while one is read.
constexpr long UPLOAD_PIECE = 512 * 1024;

// The most body bytes left waiting in the socket for the peer to take.
// Without a bound the socket holds megabytes the server's window has not
// yet opened for; they go out later from the server's own acknowledgements,
// so on a local server the server's time pays for sending them, and a
// server that reads in small pieces is slowed by that work. Bounded, the
// bytes go out from this program's own send calls as soon as there is
// room; the wait for room is the loop's usual wait. Bytes in flight are
// not bounded, so a long, fast network path is kept as full.
constexpr int UNSENT_BODY_LIMIT = 64 * 1024;

// Keeps each new connection in `context` (OpenSockets) for counting, sets
// its keep-alive probe count and, for an upload, bounds its unsent bytes.
// A kernel without an option goes on as before (sending less evenly,
// probing as often as its default says), so a refusal is ignored.
int prepare_socket(void* context, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  auto* sockets = static_cast<OpenSockets*>(context);
  if (sockets->limit_unsent) {
    const int limit = UNSENT_BODY_LIMIT;
    (void)setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
  }
  const int probes = TCP_KEEPALIVE_PROBES;
  (void)setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  try {
    sockets->fds.push_back(socket);
  } catch (...) {
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

// Closes a connection for the library and stops counting it.
int close_socket(void* context, curl_socket_t socket) {
  auto* sockets = static_cast<OpenSockets*>(context);
  std::erase(sockets->fds, socket);
  return close(socket);
}

// The longest wait for the network between two calls of on_progress.
constexpr int WAIT_SLICE_MS = 100;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Runs the transfer as curl_easy_perform would, but in waits of at most
// WAIT_SLICE_MS instead of a second, so that a stop asked for by a callback
// between two pieces takes effect promptly even when nothing arrives.
CURLcode perform(CURL* handle) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) throw Failure("cannot start an HTTP request");
  if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) throw Failure("cannot start an HTTP request");
  CURLcode code = CURLE_OK;
  int running = 1;
  while (running != 0) {
    CURLMcode status = curl_multi_perform(multi.get(), &running);
    if (status == CURLM_OK && running != 0)
      status = curl_multi_poll(multi.get(), nullptr, 0, WAIT_SLICE_MS, nullptr);
    if (status != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), handle);
      throw Failure(std::string("the HTTP transfer failed: ") + curl_multi_strerror(status));
    }
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  curl_multi_remove_handle(multi.get(), handle);
  return code;
}

// "[Errno 111] Connection refused" for a system error, else the library's text.
std::string describe_cause(CURL* handle, CURLcode code, const char* error_buffer) {
  long os_errno = 0;
  curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0)
    return errno_text(static_cast<int>(os_errno));
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

bool is_sending_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SEND_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The connection itself failed after the request went out: reset, closed
// before the announced end, or found dead by keep-alive probes. A malformed
// answer is not among them: asking again would only get it again.
bool is_lost_connection(CURLcode code) {
  switch (code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> HttpHead::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.c_str(), name.data(), name.size()) == 0)
      found = value;
  }
  return found;
}

std::optional<std::uint64_t> HttpHead::content_length() const {
  std::optional<std::string> length = header("Content-Length");
  if (!length || length->empty() || length->size() > 19) return std::nullopt;
  for (char c : *length) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::stoull(*length);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  const std::string date(text);
  // -1 is also the library's answer for anything it cannot read; the one
  // second before 1970 it would stand for names no archive's version.
  const time_t seconds = curl_getdate(date.c_str(), nullptr);
  if (seconds == -1) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

void set_idle_bound(std::chrono::milliseconds bound) { idle_bound_override() = bound; }

void set_stall_floor(std::uint64_t bytes, std::chrono::milliseconds window) {
  stall_floor_override() = StallFloor{bytes, window};
}

void send_request(const HttpRequest& request,
                  const std::function<void(const HttpHead&)>& on_head,
                  const std::function<void(std::string_view)>& on_body) {
  init_library_once();
  const std::string scheme = check_url(request.url);
  // Outlives the handle, which may close a connection as it goes.
  OpenSockets sockets;
  sockets.limit_unsent = !request.body && request.body_source;
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) throw Failure("cannot start an HTTP request");
  CURL* h = handle.get();

  Transfer transfer;
  transfer.request = &request;
  transfer.on_head = &on_head;
  transfer.on_body = &on_body;
  transfer.body_size = request.body ? request.body->size() : request.body_source ? request.body_length : 0;
  transfer.sockets = &sockets;
  transfer.count_socket_bytes = scheme == "http";
  char error_buffer[CURL_ERROR_SIZE] = "";

  set_option(h, CURLOPT_URL, "CURLOPT_URL", request.url.c_str());
  set_option(h, CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https");
  set_option(h, CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", "http,https");
  set_option(h, CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 0L);
  set_option(h, CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION", static_cast<long>(CURL_HTTP_VERSION_1_1));
  set_option(h, CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
  set_option(h, CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", error_buffer);
  set_option(h, CURLOPT_BUFFERSIZE, "CURLOPT_BUFFERSIZE", static_cast<long>(CHUNK_SIZE));
  set_option(h, CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", on_header_line);
  set_option(h, CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", &transfer);
  set_option(h, CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", on_body_piece);
  set_option(h, CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &transfer);
  set_option(h, CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L);
  set_option(h, CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", on_progress);
  set_option(h, CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", &transfer);
  // Silence is bounded, but the wait for the answer to a large upload runs
  // to many minutes, and a peer that vanished without closing (a suspended
  // laptop, a switched network) would hold it to the end. Keep-alive
  // probes after a minute of silence find it gone and fail the transfer;
  // a live server, however slow, answers them and is waited for.
  set_option(h, CURLOPT_TCP_KEEPALIVE, "CURLOPT_TCP_KEEPALIVE", 1L);
  set_option(h, CURLOPT_TCP_KEEPIDLE, "CURLOPT_TCP_KEEPIDLE", TCP_KEEPALIVE_IDLE_SECONDS);
  set_option(h, CURLOPT_TCP_KEEPINTVL, "CURLOPT_TCP_KEEPINTVL", TCP_KEEPALIVE_INTERVAL_SECONDS);
  set_option(h, CURLOPT_SOCKOPTFUNCTION, "CURLOPT_SOCKOPTFUNCTION", prepare_socket);
  set_option(h, CURLOPT_SOCKOPTDATA, "CURLOPT_SOCKOPTDATA", &sockets);
  set_option(h, CURLOPT_CLOSESOCKETFUNCTION, "CURLOPT_CLOSESOCKETFUNCTION", close_socket);
  set_option(h, CURLOPT_CLOSESOCKETDATA, "CURLOPT_CLOSESOCKETDATA", &sockets);
  // Connecting is bounded like every other silence (the progress callback
  // also watches it, but the library may not call it before it connects).
  set_option(h, CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS",
             static_cast<long>(idle_bound().count()));
  // Proxies come from http_proxy, https_proxy, all_proxy and no_proxy, as
  // the library reads them by default: they are the user's own settings.

  // An empty "Expect:" stops the library from waiting for "100 Continue"
  // before large bodies, which servers that ignore it answer only by delay.
  std::unique_ptr<curl_slist, SlistDeleter> header_list(curl_slist_append(nullptr, "Expect:"));
  if (!header_list) throw std::bad_alloc();
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    // Appending keeps the list's head; only a failure returns null.
    if (!curl_slist_append(header_list.get(), line.c_str())) throw std::bad_alloc();
  }
  set_option(h, CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", header_list.get());

  if (request.body) {
    set_option(h, CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE",
               static_cast<curl_off_t>(request.body->size()));
    set_option(h, CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", request.body->data());
  } else if (request.body_source) {
    set_option(h, CURLOPT_POST, "CURLOPT_POST", 1L);
    set_option(h, CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE",
               static_cast<curl_off_t>(request.body_length));
    set_option(h, CURLOPT_READFUNCTION, "CURLOPT_READFUNCTION", on_body_request);
    set_option(h, CURLOPT_READDATA, "CURLOPT_READDATA", &transfer);
    set_option(h, CURLOPT_UPLOAD_BUFFERSIZE, "CURLOPT_UPLOAD_BUFFERSIZE", UPLOAD_PIECE);
  }
  if (request.method != "GET" && request.method != "POST") {
    set_option(h, CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", request.method.c_str());
  } else if (request.method == "POST" && !request.body && !request.body_source) {
    set_option(h, CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE",
               static_cast<curl_off_t>(0));
    set_option(h, CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", "");
  }

  CURLcode code = perform(h);
  // Whatever arrived is handed on, also before a broken connection is
  // reported: a resumed download asks for what follows it.
  if (!transfer.callback_error) {
    try {
      transfer.deliver_pending();
    } catch (...) {
      transfer.callback_error = std::current_exception();
    }
  }
  if (transfer.callback_error) std::rethrow_exception(transfer.callback_error);
  if (code == CURLE_ABORTED_BY_CALLBACK && interrupt_signal() != 0) throw Interrupted(interrupt_signal());
  throw_if_interrupted();
  // An interim answer ("100 Continue", "103 Early Hints") is never the
  // final one: a connection that ends after it ended without an answer.
  if (transfer.head.status >= 100 && transfer.head.status <= 199) transfer.head = HttpHead{};
  if (code == CURLE_OPERATION_TIMEDOUT && transfer.head.status == 0) throw server_stopped_answering(idle_bound());

  if (transfer.head.status != 0 && !transfer.success() &&
      (code == CURLE_OK || !is_sending_failure(code))) {
    throw HttpStatusError(transfer.head.status, transfer.head.reason,
                          transfer.error_body_cut ? with_cut_mark(std::move(transfer.error_body))
                                                  : std::move(transfer.error_body));
  }
  if (code != CURLE_OK) {
    std::string cause = describe_cause(h, code, error_buffer);
    // A server that drops the connection while the body is still going out
    // often shows as a failed read (libcurl watches for an early answer while
    // it sends); a request that never went out whole was not sent.
    curl_off_t sent = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
    const std::uint64_t body_size = request.body ? request.body->size() : request.body_length;
    const bool body_cut = static_cast<std::uint64_t>(sent) < body_size;
    if ((is_sending_failure(code) || body_cut) && transfer.head.status == 0)
      throw ConnectionError(cause);
    if (is_lost_connection(code)) throw ConnectionLost("connection lost while reading the answer: " + cause);
    throw Failure("connection lost while reading the answer: " + cause);
  }
  transfer.deliver_head();
}

}  // namespace vorlen
