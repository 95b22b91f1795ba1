// Whole directory trees copied to another file system as a rename would
// leave them, and the move that falls back to that copy.
#pragma once

#include <filesystem>

namespace vorlen {

// Copies the tree `from` to `to` (which must not exist), giving the tree a
// rename would: links, hard links among files and links, holes, permission
// bits, times, and as root owners and groups. Files' data is copied on
// every usable CPU while this thread walks the tree. Every write is checked
// (a full disk is named as such) and a signal stops the copy; a failed copy
// removes what it wrote of `to`. A copy that cannot fit fails before it
// starts, naming `room_in` (a directory on the file system of `to`; by
// default the parent of `to`).
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
               const std::filesystem::path& room_in = {});

// Moves the tree `from` to `to` (which must not exist): a rename on one file
// system, else copy_tree, then the removal of `from`.
void move_tree(const std::filesystem::path& from, const std::filesystem::path& to,
               const std::filesystem::path& room_in = {});

}  // namespace vorlen
