// What a process killed outright leaves in a shared directory: its working
// directories and half-written files. Each is marked as in use while its
// process runs, and a later run removes the unmarked ones: of the same user
// in a shared directory, of anyone in a Bottles directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen {

// Marks the file or directory just created at `path`, open at `fd`, as in
// use for as long as `fd` (or a duplicate of it) stays open: an exclusive
// flock, which the kernel drops when the process ends, however it ends.
// False when another run's cleanup removed `path` before the mark took;
// the caller then creates another.
bool mark_in_use(int fd, const std::filesystem::path& path);

// Removes the entries of `dir` whose names begin with `prefix`, of the
// type `kind` (S_IFDIR or S_IFREG), owned by this user and marked in use by
// no process. For such a file, its other names in `dir` for which
// `other_name` holds go first, as names its process gave the file it
// marked: a name of that shape that someone else gave the same file goes
// with them.
// Never follows a link; what cannot be looked at, locked or removed stays.
void remove_unused(const std::filesystem::path& dir, std::string_view prefix, mode_t kind,
                   bool (*other_name)(std::string_view) = nullptr);

// The name of a scratch tree an install keeps beside a bottle: ".vorlen-",
// `token` in ten digits, "-" and `role` ("new" or "old"). The trees of one
// swap share a token; the length does not depend on the bottle's name.
std::string scratch_tree_name(std::uint32_t token, const std::string& role);

// True when `name` is a scratch tree's name, which no bottle may take.
bool is_scratch_tree_name(std::string_view name);

// Removes the scratch trees in `dir` (a Bottles directory) that are marked
// in use by no process, whoever owns them: what installs killed mid-way
// left behind, named by a token or, from older versions, by a process ID.
// A "new" and "old" tree of one token together are kept (the old one may
// be the only copy of a bottle), and so are trees that cannot be removed.
void remove_abandoned_scratch_trees(const std::filesystem::path& dir);

// Puts back the bottles in `dir` that an install killed between its two
// renames left set aside: an "old" scratch tree marked in use by no
// process, beside its "new" partner, holding one directory, the bottle
// under its own name, while nothing stands at that name in `dir`. Returns
// the names put back; what cannot be looked at, locked or renamed stays.
std::vector<std::string> restore_set_aside_bottles(const std::filesystem::path& dir);

}  // namespace vorlen
