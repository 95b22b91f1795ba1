// The local ids of users and groups known by name, for restoring owners.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vorlen {

// The id of the user `name` on this system; nothing when none is known.
// Safe to call from several threads at once.
std::optional<uid_t> user_id(const std::string& name);

// The id of the group `name` on this system; nothing when none is known.
// Safe to call from several threads at once.
std::optional<gid_t> group_id(const std::string& name);

}  // namespace vorlen
