// Reading small text files (such as a bottle.yml) without trusting what
// sits at their path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vorlen {

// The most read_small_regular_file reads unless told otherwise.
inline constexpr std::size_t SMALL_FILE_LIMIT = 1048576;

// The whole content of the regular file at `p` (symbolic links followed).
// A FIFO, device, socket or directory there is refused without blocking, and
// so is a file larger than `limit` bytes. NotFoundError for a missing file,
// Failure naming the path for anything else.
std::string read_small_regular_file(const std::filesystem::path& p,
                                    std::size_t limit = SMALL_FILE_LIMIT);

// As read_small_regular_file, but nothing (std::nullopt) when the path
// cannot be opened for lack of permission or names a directory: for files
// that are optional to whoever cannot read them.
std::optional<std::string> read_small_regular_file_if_permitted(
    const std::filesystem::path& p, std::size_t limit = SMALL_FILE_LIMIT);

}  // namespace vorlen
