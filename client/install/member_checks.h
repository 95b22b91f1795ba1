// The checks every member of an archive passes before anything is written:
// it lands below the target, is never written through a link (whichever
// link the archive itself creates or one already on disk), and is of a
// kind we create. Also what the writing passes share about members.
#pragma once

#include <archive_entry.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "install/archive_segments.h"
#include "install/tar_stream.h"
#include "install/tree_writer.h"

namespace vorlen {

// Where the checks approved a member to land, relative to the root.
struct Approved {
  std::string path;
  std::string link_path;  // hard links: where the target is
};

// What the checks remember while they stream through the members: only
// names that links take and directory names, never every member. A name
// below a link is refused when it comes; a link is refused when its name
// is a directory or a leading part of an earlier member's name.
struct MemberChecks {
  std::filesystem::path root;  // resolved, so free of links
  int disk_fd = -1;  // the root, to look for links already on disk; -1: none
  std::unordered_set<std::string> links;  // names that end up as symbolic links
  // Directory names seen, and whether each already stood on disk as a directory.
  std::unordered_map<std::string, bool> directories;
};

// Refuses the archive (with the unsafe-path failure) when the member could
// land outside the root or be written through a link, whichever link the
// archive itself creates; returns where it lands.
Approved check_member(MemberChecks& checks, const Header& header);

// Adds a member to the fingerprint that lets the second pass tell it reads
// the archive that the first pass checked.
void add_header(MemberDigest& digest, const Header& header);

// The member as the tree writer gets it, at the place the checks approved.
TreeMember tree_member(archive_entry* entry, const Header& header, const Approved& approved);

// The failure of a writing pass that finds other members than the check saw.
std::string changed_text(const std::string& name);

// Decides what becomes of a member that a writing pass reads: creates it
// through the writer and says true when its data is to be written there.
using MemberStart = std::function<bool(archive_entry*, const Header&, const Approved&)>;

// The writing passes' loop over `stream`, members landing below `root`:
// every member is checked again as it comes (one the checks now refuse
// fails with changed_text) and against `expected`, the digest of what the
// check pass saw, so that nothing is written that the check did not pass,
// nor more data than it counted.
void write_checked_members(TarStream& stream, const std::filesystem::path& root,
                           const MemberDigest& expected, TreeWriter& writer,
                           const MemberStart& start);

// Whether the members make the same tree whatever order they are written
// in, so that segments of the archive may be written side by side: nothing
// stood in the target before, no path is named twice or is both a
// directory and something else, and every hard link comes after its
// target and carries no data (tar writes that into the linked file).
// Remembers a hash of each path, up to MAX_NAMES of them; a collision or
// more names only cost the side-by-side writing.
class AnyOrder {
 public:
  // Whether the target `root` is empty is the first condition.
  explicit AnyOrder(const std::filesystem::path& root);
  // Each member, in archive order, as the checks approved it.
  void add(const Header& header, const Approved& approved);
  // At the end, with every directory the checks noted.
  bool holds(const MemberChecks& checks);

 private:
  static constexpr std::size_t MAX_NAMES = 1u << 20;  // 16 MiB

  struct Named {
    std::size_t hash;
    std::uint64_t member;  // its place in the archive, from 1
    auto operator<=>(const Named&) const = default;
  };

  bool holds_ = true;
  std::uint64_t members_ = 0;
  std::vector<Named> names_;  // members other than directories
  std::vector<Named> links_;  // hard links, by their targets
};

}  // namespace vorlen
