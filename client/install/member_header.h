// A member's header as the checks and the writing passes see it.
#pragma once

#include <archive_entry.h>

#include <cstdint>
#include <string>

#include "install/member_kind.h"

namespace vorlen {

// What the checks look at in a member's header.
struct Header {
  std::string name;
  MemberKind kind = MemberKind::other;
  std::string link;  // stored target of a symbolic or hard link
  std::int64_t size = 0;
};

// The member's header as the checks see it. Classified as tar does it: a
// hard-link name wins over a symbolic-link name, and either wins over the
// type.
Header header_of(archive_entry* entry);

}  // namespace vorlen
