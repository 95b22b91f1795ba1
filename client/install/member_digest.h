// A fingerprint of member headers, so that a writing pass can tell it reads
// the members that the check pass passed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "install/member_header.h"

namespace vorlen {

// A fingerprint of a run of member headers in archive order. The digests
// of two runs, one after the other, join into the digest of both.
struct MemberDigest {
  std::uint64_t hash = 0;
  std::uint64_t count = 0;
  std::uint64_t data_bytes = 0;  // every byte of data the tar reader handed out
  bool operator==(const MemberDigest&) const = default;

  // Adds one member, from the fields of its header that the checks use.
  void add_member(std::string_view name, std::string_view link, int kind, std::int64_t size);
  // Adds data of the member added last, as the reader hands it out: a hard
  // link can carry data, and a sparse member's map can hold more than its
  // declared size.
  void add_data(std::size_t length) { data_bytes += length; }
  // The digest of these members followed by those of `next`.
  MemberDigest then(const MemberDigest& next) const;
};

// Adds the member whose header is `header` to `digest`.
void add_header(MemberDigest& digest, const Header& header);

}  // namespace vorlen
