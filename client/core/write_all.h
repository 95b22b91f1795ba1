// The one loop that writes a whole buffer to a file, and its one rule for a
// write that makes no progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vorlen {

// Writes all `size` bytes at `data` to `fd`, at `offset` when one is given
// (the file position is then left alone), else at the file position.
// Returns 0, or the errno of the write that failed; a write that takes no
// byte and names no error counts as ENOSPC. A signal raises Interrupted.
[[nodiscard]] int write_all(int fd, const void* data, std::size_t size,
                            std::optional<std::uint64_t> offset = std::nullopt);

}  // namespace vorlen
