#include "frontend/run.h"

#include <clocale>
#include <exception>
#include <iostream>
#include <string>

#include "core/errors.h"
#include "core/interrupt.h"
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
  std::cout.flush();
  std::cerr << one_line(line) << '\n';
  std::cerr.flush();
}

}  // namespace

int run_guarded(const std::function<int()>& body) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  install_interrupt_handlers();
  try {
    int status = body();
    std::cout.flush();
    return status;
  } catch (const Interrupted& interrupt) {
    std::cout.flush();
    return 128 + interrupt.signal_number;
  } catch (const HttpStatusError& failure) {
    std::string detail = drop_invalid_utf8(failure.body);
    if (detail.empty()) detail = failure.reason;
    print_error("HTTP " + std::to_string(failure.status) + ": " + detail);
  } catch (const ConnectionError& failure) {
    print_error(std::string("Connection error: ") + failure.what());
  } catch (const NotFoundError& failure) {
    print_error(std::string("File error: ") + failure.what());
  } catch (const std::exception& failure) {
    print_error(std::string("Error: ") + failure.what());
  } catch (...) {
    print_error("Error: unexpected failure");
  }
  // A signal that arrived while a failure unwound still decides the status.
  if (int signal_number = interrupt_signal()) return 128 + signal_number;
  return 1;
}

}  // namespace vorlen
