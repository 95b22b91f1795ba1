// Whole directory trees: removal and moving, never following a link.
#pragma once

#include <filesystem>

namespace vorlen {

// Removes `p` and everything below it, making directories writable first so
// read-only trees go too. Links are removed, never followed. A missing `p`
// is no error; any other failure is raised.
void remove_tree(const std::filesystem::path& p);

// Moves the tree `from` to `to` (which must not exist): a rename on one file
// system, else a copy keeping links, permission bits and times, then the
// removal of `from`. A failed copy removes what it wrote of `to`.
void move_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vorlen
