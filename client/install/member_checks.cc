#include "install/member_checks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/errors.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse_unsafe() { throw Failure("Unsafe archive path detected."); }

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

// Whether `path`, whose parent is known, stands on disk as a directory; a
// symbolic link there would be followed by any name below it, so it is refused.
bool stands_as_directory(const MemberChecks& checks, const std::string& path) {
  if (checks.disk_fd < 0) return false;
  std::string_view parent = parent_of(path);
  if (!parent.empty()) {
    auto it = checks.directories.find(std::string(parent));
    if (it == checks.directories.end() || !it->second) return false;  // nothing below it yet
  }
  struct stat st {};
  if (fstatat(checks.disk_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) refuse_unsafe();
  return S_ISDIR(st.st_mode);
}

// Notes the directory `path` (its parents already noted).
void note_directory(MemberChecks& checks, const std::string& path) {
  if (checks.directories.count(path) != 0) return;
  if (checks.links.count(path) != 0) refuse_unsafe();
  checks.directories.emplace(path, stands_as_directory(checks, path));
}

// Notes every directory that leads to `path`, refusing a link among them.
void note_leading_directories(MemberChecks& checks, const std::string& path) {
  std::string_view parent = parent_of(path);
  if (parent.empty() || checks.directories.count(std::string(parent)) != 0) return;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    note_directory(checks, path.substr(0, slash));
}

// Refuses a member that would replace or be written through a symbolic
// link already on disk.
void refuse_link_on_disk(const MemberChecks& checks, const std::string& path) {
  stands_as_directory(checks, path);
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
    std::optional<std::string> target = fold_below(checks.root, header.link);
    if (!target || *target == ".") refuse_unsafe();
    note_leading_directories(checks, *target);
    refuse_link_on_disk(checks, *target);
    // link(2) links a symbolic link itself: the new name is a link too.
    becomes_link = checks.links.count(*target) != 0;
    // A hard link that carries data has it written into the linked file.
    if (becomes_link && header.size > 0) refuse_unsafe();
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

void add_header(MemberDigest& digest, const Header& header) {
  digest.add_member(header.name, header.link, static_cast<int>(header.kind), header.size);
}

TreeMember tree_member(archive_entry* entry, const Header& header, const Approved& approved) {
  TreeMember member;
  member.path = approved.path;
  member.kind = header.kind;
  member.link = header.kind == MemberKind::hardlink ? std::string_view(approved.link_path)
                                                     : std::string_view(header.link);
  member.name = header.name;
  member.perm = archive_entry_perm(entry);
  member.mtime = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
  if (archive_entry_atime_is_set(entry))
    member.atime = timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)};
  member.uid = static_cast<uid_t>(archive_entry_uid(entry));
  member.gid = static_cast<gid_t>(archive_entry_gid(entry));
  if (const char* user = archive_entry_uname(entry)) member.user = user;
  if (const char* group = archive_entry_gname(entry)) member.group = group;
  member.size = header.size > 0 ? static_cast<std::uint64_t>(header.size) : 0;
  return member;
}

std::string changed_text(const std::string& name) {
  return "archive changed while it was extracted: '" + name + "'";
}

void write_checked_members(TarStream& stream, const fs::path& root, const MemberDigest& expected,
                           TreeWriter& writer, const MemberStart& start) {
  const std::string changed = changed_text(stream.name);
  MemberChecks checks{root, -1, {}, {}};
  MemberDigest digest;
  while (archive_entry* entry = next_header(stream)) {
    const Header header = header_of(entry);
    Approved approved;
    try {
      approved = check_member(checks, header);
    } catch (const Failure&) {
      throw Failure(changed);
    }
    add_header(digest, header);
    if (digest.count > expected.count) throw Failure(changed);
    const bool writes_data = start(entry, header, approved);
    read_data(stream, [&](const void* block, std::size_t length, la_int64_t offset) {
      // Never more than the room was checked for, whatever the archive
      // holds now.
      digest.add_data(length);
      if (digest.data_bytes > expected.data_bytes) throw Failure(changed);
      if (writes_data) writer.write_data(block, length, static_cast<std::uint64_t>(offset));
    });
    if (writes_data) writer.end_member();
  }
  if (digest != expected) throw Failure(changed);
}

namespace {

std::size_t path_hash(const std::string& path) { return std::hash<std::string>{}(path); }

}  // namespace

AnyOrder::AnyOrder(const fs::path& root) {
  std::error_code ec;
  holds_ = fs::is_empty(root, ec) && !ec;
}

void AnyOrder::add(const Header& header, const Approved& approved) {
  if (!holds_) return;
  ++members_;
  if (header.kind == MemberKind::hardlink) {
    if (header.size > 0) holds_ = false;
    links_.push_back({path_hash(approved.link_path), members_});
  }
  if (header.kind != MemberKind::directory) names_.push_back({path_hash(approved.path), members_});
  if (names_.size() > MAX_NAMES) holds_ = false;
  if (!holds_) {
    names_ = {};
    links_ = {};
  }
}

bool AnyOrder::holds(const MemberChecks& checks) {
  if (!holds_) return false;
  std::sort(names_.begin(), names_.end());
  auto same_name = [](const Named& a, const Named& b) { return a.hash == b.hash; };
  if (std::adjacent_find(names_.begin(), names_.end(), same_name) != names_.end()) return false;
  auto find = [this](std::size_t wanted) -> const Named* {
    auto it = std::lower_bound(names_.begin(), names_.end(), Named{wanted, 0});
    return it != names_.end() && it->hash == wanted ? &*it : nullptr;
  };
  for (const auto& [directory, stood] : checks.directories) {
    if (find(path_hash(directory)) != nullptr) return false;
  }
  for (const Named& link : links_) {
    const Named* target = find(link.hash);
    if (target == nullptr || target->member > link.member) return false;
  }
  return true;
}

}  // namespace vorlen
