#include "install/member_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlen {
namespace {

struct Fields {
  std::string name;
  std::string link;
  MemberKind kind;
  std::int64_t size;
};

MemberDigest digest_of(const std::vector<Fields>& members) {
  MemberDigest digest;
  for (const Fields& member : members)
    add_header(digest, Header{member.name, member.kind, member.link, member.size});
  return digest;
}

// Headers whose fields hold the same bytes in all but with the borders
// between fields elsewhere are other members, whatever bytes a name holds.
TEST(MemberDigest, TellsFieldsApartWhateverBytesTheyHold) {
  struct Row {
    const char* name;
    Fields a;
    Fields b;
  };
  const Row rows[] = {
      {"a 0xff byte at the end of the name or at the start of the link",
       {"a\xff", "", MemberKind::hardlink, 0}, {"a", "\xff", MemberKind::hardlink, 0}},
      {"a 0xff byte moved from the link into the name",
       {"d\xff", "t", MemberKind::symlink, 0}, {"d", "\xff" "t", MemberKind::symlink, 0}},
      {"the name's end taken as the link", {"ab", "", MemberKind::symlink, 0},
       {"a", "b", MemberKind::symlink, 0}},
      {"another kind", {"f", "", MemberKind::regular, 0}, {"f", "", MemberKind::directory, 0}},
      {"another size", {"f", "", MemberKind::regular, 1}, {"f", "", MemberKind::regular, 10}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(digest_of({row.a}).hash, digest_of({row.b}).hash);
  }
}

// The digests of two runs joined are the digest of both read as one, and
// the order of the members counts.
TEST(MemberDigest, JoinsRunsInOrder) {
  const Fields first{"dir", "", MemberKind::directory, 0};
  const Fields second{"dir/file", "", MemberKind::regular, 5};
  MemberDigest one = digest_of({first});
  one.add_data(5);
  MemberDigest two = digest_of({second});
  MemberDigest both = digest_of({first, second});
  both.add_data(5);
  EXPECT_EQ(one.then(two), both);
  EXPECT_NE(two.then(one).hash, both.hash);
  EXPECT_EQ(both.count, 2u);
  EXPECT_EQ(MemberDigest{}.then(both), both);
}

}  // namespace
}  // namespace vorlen
