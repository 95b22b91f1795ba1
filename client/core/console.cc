#include "core/console.h"

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <streambuf>

#include "core/interrupt.h"
#include "core/text.h"

namespace vorlen {

std::string terminal_safe(int fd, std::string_view text) {
  if (isatty(fd) != 1) return std::string(text);
  return escape_control_characters(text);
}

namespace {

bool names_utf8(std::string_view locale_name) {
  std::string name = ascii_lower(locale_name);
  return name.find("utf-8") != std::string::npos || name.find("utf8") != std::string::npos;
}

// The character set of the locale the environment names. The program runs
// in a UTF-8 locale of its own whatever the user chose, so the user's is
// looked up apart from it. A name the system has no locale for says what
// it means by its name alone.
bool user_locale_is_utf8() {
  if (locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
    const bool utf8 = std::string_view(nl_langinfo_l(CODESET, user)) == "UTF-8";
    freelocale(user);
    return utf8;
  }
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return names_utf8(value);
  }
  return false;
}

}  // namespace

TerminalAbilities terminal_abilities() {
  TerminalAbilities abilities;
  const char* term = std::getenv("TERM");
  abilities.escapes = term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
  abilities.utf8 = user_locale_is_utf8();
  return abilities;
}

// A stream buffer is the standard library's one hook for where std::cout
// writes, so this is the single subclass outside the failure types. The C
// library's stdout forgets why a write failed once its buffer is dropped;
// this one keeps the errno for the final report.
struct CheckedStandardOutput::Buffer : std::streambuf {
  // A terminal gets each piece at once (the user waits for it, and pieces
  // are whole lines or prompts); a file or pipe gets blocks.
  Buffer() : unbuffered(isatty(STDOUT_FILENO) == 1) {
    if (!unbuffered) setp(space, space + sizeof space);
  }

  // Writes `count` bytes at `data`; false once any write has failed.
  bool write_all(const char* data, std::size_t count) {
    while (count > 0 && error == 0) {
      ssize_t n = ::write(STDOUT_FILENO, data, count);
      if (n >= 0) {
        data += n;
        count -= static_cast<std::size_t>(n);
      } else if (errno != EINTR) {
        error = errno;
      } else if (interrupt_signal() != 0) {
        // A reader that stopped reading must not hold an interrupted run:
        // the rest is dropped, and the signal decides how the run ends.
        return false;
      }
    }
    return error == 0;
  }

  // Writes out the buffered bytes.
  bool drain() {
    if (unbuffered) return error == 0;
    bool written = write_all(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(space, space + sizeof space);
    return written;
  }

  int overflow(int c) override {
    if (!drain()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char byte = traits_type::to_char_type(c);
    if (unbuffered) return write_all(&byte, 1) ? c : traits_type::eof();
    *pptr() = byte;
    pbump(1);
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize count) override {
    if (!unbuffered) return std::streambuf::xsputn(s, count);
    return write_all(s, static_cast<std::size_t>(count)) ? count : 0;
  }

  int sync() override { return drain() ? 0 : -1; }

  const bool unbuffered;
  int error = 0;
  char space[8192];
};

CheckedStandardOutput::CheckedStandardOutput()
    : buffer_(std::make_unique<Buffer>()), previous_(std::cout.rdbuf(buffer_.get())) {}

CheckedStandardOutput::~CheckedStandardOutput() noexcept {
  buffer_->drain();
  std::cout.rdbuf(previous_);
}

int CheckedStandardOutput::finish() {
  buffer_->drain();
  return buffer_->error;
}

}  // namespace vorlen
