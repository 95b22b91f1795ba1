// Standard output and standard error as the program writes them: text that
// cannot steer a terminal, and standard output whose failed writes are
// noticed instead of lost.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace vorlen {

// `text` as it may go to file descriptor `fd`: control characters made
// visible when `fd` is a terminal, the bytes unchanged otherwise (scripts
// and tests read them byte for byte).
std::string terminal_safe(int fd, std::string_view text);

// What the user's terminal is known to understand, read from the
// environment the way terminal programs do.
struct TerminalAbilities {
  // Control sequences such as "erase to the end of the line": false when
  // TERM is unset, empty or "dumb".
  bool escapes = true;
  // UTF-8 text: false when the locale's character set is another.
  bool utf8 = true;
};

// The abilities of the terminal the user runs the program in.
TerminalAbilities terminal_abilities();

// For its lifetime std::cout writes to file descriptor 1 through a buffer
// that keeps the error of the first failed write; the stream's own buffer
// comes back at the end. Buffered by lines on a terminal, by blocks
// otherwise, as the C library does.
class CheckedStandardOutput {
 public:
  CheckedStandardOutput();
  ~CheckedStandardOutput() noexcept;
  CheckedStandardOutput(const CheckedStandardOutput&) = delete;
  CheckedStandardOutput& operator=(const CheckedStandardOutput&) = delete;

  // Writes out what is buffered; returns the errno of the first write that
  // failed during the whole run, or 0.
  int finish();

 private:
  struct Buffer;
  std::unique_ptr<Buffer> buffer_;
  std::streambuf* previous_;  // what std::cout wrote through before
};

}  // namespace vorlen
