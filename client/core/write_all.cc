#include "core/write_all.h"

#include <unistd.h>

#include <cerrno>

#include "core/interrupt.h"

namespace vorlen {

int write_all(int fd, const void* data, std::size_t size, std::optional<std::uint64_t> offset) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t done = offset ? ::pwrite(fd, bytes, size, static_cast<off_t>(*offset))
                                : ::write(fd, bytes, size);
    if (done < 0 && errno == EINTR) {
      throw_if_interrupted();
      continue;
    }
    if (done < 0) return errno;
    // A short write is retried for the rest, and the retry says why the
    // file took no more. One that takes nothing and says nothing leaves no
    // reason but a full disk: the loop must not spin on it.
    if (done == 0) return ENOSPC;
    bytes += done;
    size -= static_cast<std::size_t>(done);
    if (offset) *offset += static_cast<std::uint64_t>(done);
  }
  return 0;
}

}  // namespace vorlen
