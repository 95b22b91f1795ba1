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

// Calls `lookup(buffer, size)`, which returns 0 or an error number, with a
// buffer that grows while the answer is ERANGE.
template <typename Lookup>
void with_growing_buffer(Lookup lookup) {
  const std::size_t posed = first_buffer_for_testing;
  for (std::size_t size = posed != 0 ? posed : FIRST_BUFFER;; size *= 2) {
    std::vector<char> buffer(size);
    if (lookup(buffer.data(), buffer.size()) != ERANGE || size >= LAST_BUFFER) return;
  }
}

}  // namespace

void set_lookup_buffer_size(std::size_t bytes) { first_buffer_for_testing = bytes; }

std::optional<uid_t> user_id(const std::string& name) {
  std::optional<uid_t> id;
  with_growing_buffer([&](char* buffer, std::size_t size) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwnam_r(name.c_str(), &entry, buffer, size, &found);
    if (error == 0 && found != nullptr) id = found->pw_uid;
    return error;
  });
  return id;
}

std::optional<gid_t> group_id(const std::string& name) {
  std::optional<gid_t> id;
  with_growing_buffer([&](char* buffer, std::size_t size) {
    group entry{};
    group* found = nullptr;
    const int error = ::getgrnam_r(name.c_str(), &entry, buffer, size, &found);
    if (error == 0 && found != nullptr) id = found->gr_gid;
    return error;
  });
  return id;
}

}  // namespace vorlen
