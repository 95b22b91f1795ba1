#include "frontend/run.h"

#include <unistd.h>

#include <clocale>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>

#include "core/activity.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/text.h"
#include "frontend/progress_line.h"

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

// Never throws: a failure while reporting a failure (out of memory, a
// broken standard error) leaves a fixed line written straight to the
// descriptor, and status 1.
int guarded_status_of(const std::function<int()>& body) noexcept {
  try {
    return status_of(body);
  } catch (...) {
    static constexpr char LINE[] = "Error: cannot report the failure\n";
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, LINE, sizeof LINE - 1);
    return 1;
  }
}

}  // namespace

std::vector<std::string> command_arguments(int argc, char** argv) {
  if (argc <= 0 || argv == nullptr) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

int run_guarded(const std::function<int()>& body) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  install_interrupt_handlers();
  install_progress_line();
  int status = 1;
  {
    CheckedStandardOutput output;
    status = guarded_status_of(body);
    // Like the standard tools, a result that never reached its file or pipe
    // is a failure, even when everything else went well.
    if (int error = output.finish(); error != 0) {
      status = guarded_status_of([&]() -> int {
        throw Failure("cannot write to standard output: [Errno " + std::to_string(error) + "] " +
                      std::strerror(error));
      });
    }
  }
  if (interrupt_signal() != 0) {
    guarded_status_of([] {
      end_activity();
      return 0;
    });
    std::cerr.flush();
    end_by_interrupt_signal();
    return 128 + interrupt_signal();
  }
  return status;
}

}  // namespace vorlen
