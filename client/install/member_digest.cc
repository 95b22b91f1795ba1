#include "install/member_digest.h"

#include <string>

namespace vorlen {

namespace {

// FNV-1a over each member's fields; the members' hashes are then chained
// as the digits of a number in base MULTIPLIER (modulo 2^64), which is what
// lets two runs' digests join.
constexpr std::uint64_t FNV_OFFSET = 14695981039346656037u;
constexpr std::uint64_t FNV_PRIME = 1099511628211u;
constexpr std::uint64_t MULTIPLIER = 0x9e3779b97f4a7c15u;  // odd

std::uint64_t power(std::uint64_t base, std::uint64_t exponent) {
  std::uint64_t result = 1;
  for (; exponent != 0; exponent >>= 1) {
    if ((exponent & 1) != 0) result *= base;
    base *= base;
  }
  return result;
}

}  // namespace

void MemberDigest::add_member(std::string_view name, std::string_view link, int kind,
                              std::int64_t size) {
  std::uint64_t member = FNV_OFFSET;
  auto add_byte = [&member](unsigned char byte) { member = (member ^ byte) * FNV_PRIME; };
  // Each field goes in after its length, so that no bytes a name may hold
  // can move the border between two fields.
  auto add = [&add_byte](std::string_view bytes) {
    for (std::uint64_t length = bytes.size(), i = 0; i < 8; ++i, length >>= 8)
      add_byte(static_cast<unsigned char>(length & 0xff));
    for (char c : bytes) add_byte(static_cast<unsigned char>(c));
  };
  add(name);
  add(link);
  add(std::to_string(kind) + ":" + std::to_string(size));
  hash = hash * MULTIPLIER + member;
  ++count;
}

MemberDigest MemberDigest::then(const MemberDigest& next) const {
  return {hash * power(MULTIPLIER, next.count) + next.hash, count + next.count,
          data_bytes + next.data_bytes};
}

void add_header(MemberDigest& digest, const Header& header) {
  digest.add_member(header.name, header.link, static_cast<int>(header.kind), header.size);
}

}  // namespace vorlen
