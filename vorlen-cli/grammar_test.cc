#include "grammar.h"

#include <gtest/gtest.h>

#include "fresh_home_testing.h"
#include "frontend/client_grammar.h"

namespace vorlen {
namespace {

// The settings file that build_parser reads lives in a fresh home.
class CommandTables : public ::testing::Test {
 protected:
  FreshHome home_{"grammar-test-"};
};

// `client` offers the commands of `vorlen-cli` but the last wizard, with the
// same arguments and runners; only the texts differ.
TEST_F(CommandTables, ClientRowsAreTheFullRowsWithoutWizardInstall) {
  const Grammar full = build_parser();
  const Grammar reduced = build_client_parser("client");
  ASSERT_EQ(full.commands.size(), reduced.commands.size() + 1);
  EXPECT_EQ(full.commands.back().name, "wizard-install");
  EXPECT_EQ(find_command(reduced, "wizard-install"), nullptr);
  for (std::size_t i = 0; i < reduced.commands.size(); ++i) {
    const Command& mine = reduced.commands[i];
    const Command& theirs = full.commands[i];
    SCOPED_TRACE(theirs.name);
    EXPECT_EQ(mine.name, theirs.name);
    EXPECT_EQ(mine.run, theirs.run);
    ASSERT_EQ(mine.arguments.size(), theirs.arguments.size());
    for (std::size_t j = 0; j < mine.arguments.size(); ++j) {
      SCOPED_TRACE(theirs.arguments[j].name);
      EXPECT_EQ(mine.arguments[j].name, theirs.arguments[j].name);
      EXPECT_EQ(mine.arguments[j].field, theirs.arguments[j].field);
      EXPECT_EQ(mine.arguments[j].required, theirs.arguments[j].required);
    }
  }
  for (const Command& command : full.commands) EXPECT_NE(command.run, nullptr) << command.name;
}

}  // namespace
}  // namespace vorlen
