// What a process killed outright leaves in a shared directory: its working
// directories and half-written files. Each is marked as in use while its
// process runs, and a later run removes the unmarked ones of the same user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace vorlen {

// Marks the file or directory just created at `path`, open at `fd`, as in
// use for as long as `fd` (or a duplicate of it) stays open: an exclusive
// flock, which the kernel drops when the process ends, however it ends.
// False when another run's cleanup removed `path` before the mark took;
// the caller then creates another.
bool mark_in_use(int fd, const std::filesystem::path& path);

// Removes the entries of `dir` whose names begin with `prefix`, of the
// type `kind` (S_IFDIR or S_IFREG), owned by this user and marked in use by
// no process. Never follows a link; what cannot be looked at, locked or
// removed stays.
void remove_unused(const std::filesystem::path& dir, std::string_view prefix, mode_t kind);

}  // namespace vorlen
