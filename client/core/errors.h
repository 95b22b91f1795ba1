// The failure kinds that operations raise and the front-end's one handler
// tells apart. Operations throw where the facts are known; only
// frontend/failure_report.cc catches.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace vorlen {

// Any failure that ends the command with status 1 and a one-line diagnostic.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The server answered with a final status outside 200-299.
struct HttpStatusError : Failure {
  HttpStatusError(long status, std::string reason, std::string body)
      : Failure("HTTP " + std::to_string(status)),
        status(status), reason(std::move(reason)), body(std::move(body)) {}
  long status;
  std::string reason;
  std::string body;  // raw bytes of the answer
};

// The request could not be sent; what() is the cause.
struct ConnectionError : Failure {
  using Failure::Failure;
};

// The connection broke, or the answer ended early, after the request went
// out; what() is the whole diagnostic. A download that the server lets take
// up again where it stopped tries once more.
struct ConnectionLost : Failure {
  using Failure::Failure;
};

// A missing local file or an object the program looked for and did not find.
struct NotFoundError : Failure {
  using Failure::Failure;
};

// SIGINT, SIGTERM or SIGHUP arrived; once unwound, the process ends by it.
struct Interrupted : Failure {
  explicit Interrupted(int signal_number)
      : Failure("interrupted by signal " + std::to_string(signal_number)),
        signal_number(signal_number) {}
  int signal_number;
};

// The system's message for `errnum` as Python words it: "[Errno 13] Permission denied".
std::string errno_text(int errnum);

// Builds the not-found failure for a missing path, worded like the system's
// own report: "[Errno 2] No such file or directory: 'path'", the path shown
// by the display rule.
NotFoundError missing_path_error(const std::filesystem::path& path);

// A system call on `path` failed with `errnum`: the not-found failure for
// ENOENT, otherwise "{what} '{path}': [Errno N] message". Paths are always
// shown by the display rule.
[[noreturn]] void throw_path_error(const std::string& what, const std::filesystem::path& path,
                                   int errnum);

// Fails with "{what} '{path}': {reason}", the path shown by the display rule.
[[noreturn]] void throw_path_failure(const std::string& what, const std::filesystem::path& path,
                                     const std::string& reason);

}  // namespace vorlen
