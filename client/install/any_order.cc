/*
 * Gathers path hashes in one pass over the archive and looks for clashes once at the end. add()
 * must see the members in archive order, since its counter gives each one its place, and holds()
 * comes last because it sorts what was gathered. Once holds_ is false it stays false, and later
 * calls return at once.
 */
#include "install/any_order.h"

#include <algorithm>
#include <functional>
#include <string>
#include <system_error>

namespace vorlen {

namespace fs = std::filesystem;

namespace {

std::size_t path_hash(const std::string& path) { return std::hash<std::string>{}(path); }

}  // namespace

AnyOrder::AnyOrder(const fs::path& root) {
  std::error_code ec;
  // An error, such as a missing root, counts as not empty.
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
    // Places start at 1, so 0 sorts before every real entry with this hash.
    auto it = std::lower_bound(names_.begin(), names_.end(), Named{wanted, 0});
    return it != names_.end() && it->hash == wanted ? &*it : nullptr;
  };
  for (const auto& [directory, stood] : checks.directories) {
    if (find(path_hash(directory)) != nullptr) return false;
  }
  for (const Named& link : links_) {
    const Named* target = find(link.hash);
    // A link at place 5 whose target is at place 9 fails here.
    if (target == nullptr || target->member > link.member) return false;
  }
  return true;
}

}  // namespace vorlen
