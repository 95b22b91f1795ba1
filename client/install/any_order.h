// Whether the members of an archive make the same tree in any order of
// writing, which segments written side by side need.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "install/member_checks.h"
#include "install/member_header.h"

namespace vorlen {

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
