#include "install/member_checks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/errors.h"
#include "core/text.h"
#include "install/tree_writer.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse_unsafe() { throw Failure("Unsafe archive path detected."); }

// A hard link with data of its own (a pax size on a link member) has no
// one meaning: GNU tar makes the link, keeps the linked file's bytes, skips
// the data and ends with an error; libarchive writes the data over the
// linked file. Whichever tree the install made, another tool would make a
// different one from the same archive, and our own packing never writes
// such a member: the archive is refused, before anything is written, and
// its data never counts towards the room the tree needs.
[[noreturn]] void refuse_linked_data(const std::string& name) {
  throw Failure("Archive holds a hard link that carries data: '" + escape_control_characters(name) +
                "'");
}

// Whether `name` needs no folding: no empty, "." or ".." component, except
// for trailing slashes.
bool is_plain(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Whether `p` is `root` or lies below it, by whole components.
bool is_within(const fs::path& root, const fs::path& p) {
  auto inner = p.begin();
  for (const fs::path& component : root) {
    if (inner == p.end() || *inner != component) return false;
    ++inner;
  }
  return true;
}

// Where `name` lands when joined to the root, "." and ".." folded, as a path
// relative to the root ("." for the root itself); nothing when it lands
// outside. Absolute names, empty names and paths too long to write count as
// outside.
std::optional<std::string> fold_below(const fs::path& root, const std::string& name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  if (root.native().size() + 1 + name.size() >= PATH_MAX) return std::nullopt;
  if (is_plain(name)) return name.substr(0, name.find_last_not_of('/') + 1);
  fs::path folded = (root / name).lexically_normal();
  if (!folded.has_filename() && folded.has_relative_path()) folded = folded.parent_path();
  if (!is_within(root, folded)) return std::nullopt;
  return folded.lexically_relative(root).generic_string();
}

// Refuses a member at `path`, whose parent is known, when a symbolic link
// stands there on disk: the member would replace it, or a name below it
// would be written through it. Returns the mode of what stands there;
// nothing when the checks do not look at the disk, the parent is no
// directory that stood there before, or nothing stands there.
std::optional<mode_t> refuse_link_on_disk(const MemberChecks& checks, const std::string& path) {
  if (checks.disk_fd < 0) return std::nullopt;
  std::string_view parent = parent_of(path);
  if (!parent.empty()) {
    auto it = checks.directories.find(std::string(parent));
    if (it == checks.directories.end() || !it->second) return std::nullopt;  // nothing below it yet
  }
  struct stat st {};
  if (fstatat(checks.disk_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) refuse_unsafe();
  return st.st_mode;
}

// Notes the directory `path` (its parents already noted).
void note_directory(MemberChecks& checks, const std::string& path) {
  if (checks.directories.count(path) != 0) return;
  if (checks.links.count(path) != 0) refuse_unsafe();
  const std::optional<mode_t> mode = refuse_link_on_disk(checks, path);
  checks.directories.emplace(path, mode && S_ISDIR(*mode));
}

// Notes every directory that leads to `path`, refusing a link among them.
void note_leading_directories(MemberChecks& checks, const std::string& path) {
  std::string_view parent = parent_of(path);
  if (parent.empty() || checks.directories.count(std::string(parent)) != 0) return;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    note_directory(checks, path.substr(0, slash));
}

}  // namespace

Approved check_member(MemberChecks& checks, const Header& header) {
  if (header.kind == MemberKind::other) refuse_unsafe();
  std::optional<std::string> path = fold_below(checks.root, header.name);
  if (!path) refuse_unsafe();
  Approved approved{*path, {}};
  // Only a directory may stand for the root itself; anything else would
  // replace it.
  if (*path == ".") {
    if (header.kind != MemberKind::directory) refuse_unsafe();
    return approved;
  }
  note_leading_directories(checks, *path);
  // A file, directory or hard link taking an earlier link's name would be
  // written through it or replace it; we refuse rather than replace. A
  // directory and a link never share a name in either order, so the modes
  // and times that directories get at the end never land on a link.
  if (header.kind != MemberKind::symlink && checks.links.count(*path) != 0) refuse_unsafe();
  bool becomes_link = header.kind == MemberKind::symlink;
  if (header.kind == MemberKind::hardlink) {
    if (header.size > 0) refuse_linked_data(header.name);
    std::optional<std::string> target = fold_below(checks.root, header.link);
    if (!target || *target == ".") refuse_unsafe();
    note_leading_directories(checks, *target);
    refuse_link_on_disk(checks, *target);
    // link(2) links a symbolic link itself: the new name is a link too.
    becomes_link = checks.links.count(*target) != 0;
    approved.link_path = std::move(*target);
  }
  if (header.kind == MemberKind::directory) {
    note_directory(checks, *path);
  } else if (becomes_link) {
    if (checks.directories.count(*path) != 0) refuse_unsafe();
    checks.links.insert(*path);
  } else {
    refuse_link_on_disk(checks, *path);
  }
  return approved;
}

}  // namespace vorlen
