#include "frontend/failure_report.h"

#include <unistd.h>

#include <exception>
#include <iostream>
#include <new>
#include <string>

#include "core/activity.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/text.h"

namespace vorlen {

namespace {

// Error lines are one line each, whatever the server or a library put in
// the message.
std::string one_line(std::string_view text) {
  std::string line = trim(text);
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < line.size() && line[i + 1] == '\n') ++i;
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

void print_error(const std::string& line) {
  // A progress line still on the terminal would run into the error line.
  end_activity();
  std::cout.flush();
  std::cerr << terminal_safe(STDERR_FILENO, one_line(line)) << '\n';
  std::cerr.flush();
}

// Runs `body`; each failure becomes its line on standard error and status 1.
int status_of(const std::function<int()>& body) {
  try {
    return body();
  } catch (const Interrupted&) {
    // Nothing to say: the process ends by the signal once all is unwound.
  } catch (const HttpStatusError& failure) {
    std::string detail = drop_invalid_utf8(failure.body);
    if (detail.empty()) detail = failure.reason;
    print_error("HTTP " + std::to_string(failure.status) + ": " + detail);
  } catch (const ConnectionError& failure) {
    print_error(std::string("Connection error: ") + failure.what());
  } catch (const NotFoundError& failure) {
    print_error(std::string("File error: ") + failure.what());
  } catch (const std::bad_alloc&) {
    print_error("Error: out of memory");
  } catch (const std::exception& failure) {
    print_error(std::string("Error: ") + failure.what());
  } catch (...) {
    print_error("Error: unexpected failure");
  }
  return 1;
}

}  // namespace

int guarded_status_of(const std::function<int()>& body) noexcept {
  try {
    return status_of(body);
  } catch (...) {
    static constexpr char LINE[] = "Error: cannot report the failure\n";
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, LINE, sizeof LINE - 1);
    return 1;
  }
}

}  // namespace vorlen
