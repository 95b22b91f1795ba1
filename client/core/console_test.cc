/*
 * Checks terminal_abilities() against a table of environments. Each row sets or removes TERM,
 * LC_ALL and LANG through scoped guards, then compares both flags with the expected ones. The
 * guards restore the old values at the end of each pass, so no row sees another's settings.
 */
#include "core/console.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vorlen {
namespace {

// Sets an environment variable (nullopt: removes it) for its lifetime.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because setenv or unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard, as the string literals below do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TerminalAbilities, ComeFromTermAndTheLocale) {
  struct Row {
    const char* name;
    std::optional<std::string> term;
    std::optional<std::string> lc_all;
    std::optional<std::string> lang;
    bool escapes;
    bool utf8;
  };
  const Row rows[] = {
      {"an ordinary terminal", "xterm-256color", std::nullopt, "C.UTF-8", true, true},
      {"TERM unset", std::nullopt, std::nullopt, "C.UTF-8", false, true},
      {"TERM empty", "", std::nullopt, "C.UTF-8", false, true},
      {"TERM dumb", "dumb", std::nullopt, "C.UTF-8", false, true},
      {"LC_ALL=C wins over a UTF-8 LANG", "xterm", "C", "C.UTF-8", true, false},
      {"no locale at all is C", "xterm", std::nullopt, std::nullopt, true, false},
      {"POSIX", "xterm", "POSIX", std::nullopt, true, false},
      {"a UTF-8 locale not installed, by its name", "xterm", "xx_YY.utf8", std::nullopt, true,
       true},
      {"another locale not installed", "xterm", "xx_YY.ISO-8859-1", std::nullopt, true, false},
  };
  // LC_CTYPE ranks above LANG, so a value inherited from the test's own environment would hide the
  // LANG a row sets.
  ScopedVariable ctype("LC_CTYPE", std::nullopt);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedVariable term("TERM", row.term);
    ScopedVariable lc_all("LC_ALL", row.lc_all);
    ScopedVariable lang("LANG", row.lang);
    const TerminalAbilities abilities = terminal_abilities();
    EXPECT_EQ(abilities.escapes, row.escapes);
    EXPECT_EQ(abilities.utf8, row.utf8);
  }
}

}  // namespace
}  // namespace vorlen
