// The checks every member of an archive passes before anything is written:
// it lands below the target, is never written through a link (whichever
// link the archive itself creates or one already on disk), and is of a
// kind we create.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "install/member_header.h"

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
// archive itself creates, and when it is a hard link carrying data;
// returns where it lands.
Approved check_member(MemberChecks& checks, const Header& header);

}  // namespace vorlen
