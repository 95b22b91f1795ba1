#include "core/owner_ids.h"

#include <grp.h>
#include <pwd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <vector>

#include "core/owner_ids_testing.h"

namespace vorlen {

namespace {

// The first buffer is enough for nearly every entry; a group with many
// members (LDAP, sssd) needs more, and the buffer doubles until it fits or
// reaches the last size.
constexpr std::size_t FIRST_BUFFER = 16384;
constexpr std::size_t LAST_BUFFER = std::size_t{64} << 20;

std::atomic<std::size_t> first_buffer_for_testing{0};

// The `field` of the entry that `lookup` (getpwnam_r or getgrnam_r) finds
// for `name`, asked with a buffer that grows while the answer is ERANGE.
template <typename Entry, typename Id>
std::optional<Id> look_up(const std::string& name,
                          int (*lookup)(const char*, Entry*, char*, std::size_t, Entry**),
                          Id Entry::*field) {
  const std::size_t posed = first_buffer_for_testing;
  for (std::size_t size = posed != 0 ? posed : FIRST_BUFFER;; size *= 2) {
    std::vector<char> buffer(size);
    Entry entry{};
    Entry* found = nullptr;
    const int error = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == 0 && found != nullptr) return found->*field;
    if (error != ERANGE || size >= LAST_BUFFER) return std::nullopt;
  }
}

}  // namespace

void set_lookup_buffer_size(std::size_t bytes) { first_buffer_for_testing = bytes; }

std::optional<uid_t> user_id(const std::string& name) {
  return look_up(name, ::getpwnam_r, &passwd::pw_uid);
}

std::optional<gid_t> group_id(const std::string& name) {
  return look_up(name, ::getgrnam_r, &group::gr_gid);
}

}  // namespace vorlen
