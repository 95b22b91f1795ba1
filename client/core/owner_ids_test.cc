#include "core/owner_ids.h"

#include <grp.h>
#include <pwd.h>

#include <cstddef>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/owner_ids_testing.h"

namespace vorlen {
namespace {

// A name that no system gives a user or a group.
const std::string UNKNOWN = "vorlen-no-such-name-8f3a";

// However small the first buffer, a lookup that answers ERANGE is asked
// again with more room, so a known name still gives its id, and an unknown
// one gives none, without a long search.
TEST(OwnerIds, FindKnownNamesWhateverTheFirstBuffer) {
  const passwd* root_user = ::getpwuid(0);
  const group* root_group = ::getgrgid(0);
  ASSERT_NE(root_user, nullptr);
  ASSERT_NE(root_group, nullptr);
  const std::string user_name = root_user->pw_name;
  const std::string group_name = root_group->gr_name;
  for (const std::size_t first : {std::size_t{1}, std::size_t{7}, std::size_t{0}}) {
    SCOPED_TRACE("first buffer " + std::to_string(first));
    testing::LookupBufferSize posed(first);
    EXPECT_EQ(user_id(user_name), std::optional<uid_t>(0));
    EXPECT_EQ(group_id(group_name), std::optional<gid_t>(0));
    EXPECT_EQ(user_id(UNKNOWN), std::nullopt);
    EXPECT_EQ(group_id(UNKNOWN), std::nullopt);
  }
}

}  // namespace
}  // namespace vorlen
