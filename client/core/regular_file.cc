#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/errors.h"
#include "core/file_handle.h"
#include "core/interrupt.h"

namespace vorlen {

namespace {

// The content, or nothing when `lenient` and the file is one that its
// reader may do without (no permission, a directory).
std::optional<std::string> read_regular_file(const std::filesystem::path& p, std::size_t limit,
                                             bool lenient) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever.
  // What was opened is checked with fstat, so no swap after a stat can fool us.
  FileHandle file(open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    if (lenient && (errno == EACCES || errno == EPERM || errno == EISDIR)) return std::nullopt;
    throw_path_error("cannot read", p.string(), errno);
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0) throw_path_error("cannot read", p.string(), errno);
  if (lenient && S_ISDIR(st.st_mode)) return std::nullopt;
  if (!S_ISREG(st.st_mode)) throw Failure("cannot read '" + p.string() + "': not a regular file");
  const std::string too_large =
      "cannot read '" + p.string() + "': larger than " + std::to_string(limit) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > limit) throw Failure(too_large);

  // The size may change while we read; never hold more than limit + 64 KiB.
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno != EINTR) throw_path_error("cannot read", p.string(), errno);
      throw_if_interrupted();
      continue;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > limit) throw Failure(too_large);
  }
  return content;
}

}  // namespace

std::string read_small_regular_file(const std::filesystem::path& p, std::size_t limit) {
  return *read_regular_file(p, limit, false);
}

std::optional<std::string> read_small_regular_file_if_permitted(const std::filesystem::path& p,
                                                                std::size_t limit) {
  return read_regular_file(p, limit, true);
}

}  // namespace vorlen
