// Walking trees through directory descriptors: a directory's names read
// whole, and a path split for the *at calls.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorlen {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// The directory open at `fd` as a stream that owns `fd`; raises "cannot
// list" naming `shown` (with `fd` closed) when it cannot be read.
DirStream stream_of(int fd, const std::filesystem::path& shown);

// The names in an open directory, "." and ".." left out. Read whole before
// anything is changed, so removals and additions do not disturb the listing.
std::vector<std::string> names_in(DIR* dir, const std::filesystem::path& shown);

// The parent directory of `p` ("." when it has none) and its last
// component, a trailing "/" ignored.
std::pair<std::filesystem::path, std::string> split_parent(const std::filesystem::path& p);

}  // namespace vorlen
