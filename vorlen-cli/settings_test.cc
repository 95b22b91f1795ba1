/*
 * Runs load_config against real files in a temporary home and checks the returned values, the
 * notice on standard error and what is left on disk. A test puts something at .vorlen.conf, or
 * leaves the place empty, and load_config finds it through HOME. Tests with a table use one home
 * for all their rows, so each row has to replace what the one before it left. The two tests about
 * permissions go through run_unprivileged, because permission bits do not stop root.
 */
#include "settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/errors.h"
#include "core/scoped_temp.h"
#include "core/unprivileged_testing.h"
#include "fresh_home_testing.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;

// A fresh home directory for each test; HOME is restored afterwards.
class SettingsTest : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before load_config opens it. An existing file is truncated, which lets table rows reuse the
  // path.
  void write_settings(const std::string& text) {
    std::ofstream(home_.path() / ".vorlen.conf", std::ios::binary) << text;
  }

  // Follows a symbolic link, so the link tests see the content of the target. A missing file gives
  // "" just as an empty one does.
  std::string read_settings() {
    std::ifstream in(home_.path() / ".vorlen.conf", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Spelled out by hand rather than taken from DEFAULT_BOTTLES_DIR, so a change of that default
  // shows up as a failing test.
  std::string default_dir() const {
    return home_.path().string() + "/.var/app/com.usebottles.bottles/data/bottles/bottles";
  }

  // As a member it outlives the test body, so HOME is put back even after a test that sets HOME
  // itself.
  FreshHome home_{"settings-test-"};
};

TEST_F(SettingsTest, FirstRunWritesDefaultsAndNotice) {
  ::testing::internal::CaptureStderr();
  Config config = load_config();
  std::string notice = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(notice, "Created default config: " + home_.path().string() + "/.vorlen.conf\n");
  EXPECT_EQ(read_settings(),
            "[vorlen]\nserver = http://127.0.0.1:8080\nbottles_dir = " + default_dir() + "\n\n");
  EXPECT_EQ(config.server, "http://127.0.0.1:8080");
  EXPECT_EQ(config.bottles_dir, default_dir());

  // The second run reads the file it wrote and says nothing.
  ::testing::internal::CaptureStderr();
  // The file now exists, so the exclusive create returns false and the values come from
  // parse_settings. Equal results show that the default text parses back to the built-in defaults.
  Config again = load_config();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(again.server, config.server);
  EXPECT_EQ(again.bottles_dir, config.bottles_dir);
}

// An empty expectation stands for the default here, so a key that is present with an empty value
// cannot be a row; EmptyValueIsKept covers it.
TEST_F(SettingsTest, ReadsValuesByTheFileRules) {
  struct Row {
    const char* name;
    std::string text;
    std::string server;       // empty: the built-in default
    std::string bottles_dir;  // empty: the built-in default
  };
  const Row rows[] = {
      {"empty file", "", "", ""},
      {"other section only", "[other]\nserver = http://x\n", "", ""},
      {"server only", "[vorlen]\nserver = http://s:1/\n", "http://s:1/", ""},
      {"both keys", "[vorlen]\nserver=http://s\nbottles_dir=~/b\n", "http://s", "~/b"},
      {"key names ignore case", "[vorlen]\nSERVER = http://upper\nBottles_Dir = d\n", "http://upper",
       "d"},
      {"section names keep case", "[Vorlen]\nserver = http://x\n", "", ""},
      {"colon separator", "[vorlen]\nserver: http://c:9\n", "http://c:9", ""},
      {"first separator splits", "[vorlen]\nserver = a:b=c\n", "a:b=c", ""},
      {"spaces and tabs dropped", "[vorlen]\n\tserver \t=  \t http://t  \n", "http://t", ""},
      {"comments and blank lines", "# top\n\n[vorlen]\n; note\n  # indented\n\nserver = http://k\n\n",
       "http://k", ""},
      {"no inline comments", "[vorlen]\nserver = http://h # not a comment\n",
       "http://h # not a comment", ""},
      {"continuation line", "[vorlen]\nserver = http://a\n  /more\nbottles_dir = d\n",
       "http://a\n/more", "d"},
      {"blank line inside a continued value",
       "[vorlen]\nbottles_dir = a\n\n   b\n\n\nserver = s\n", "s", "a\n\nb"},
      {"continuation after a comment", "[vorlen]\nserver = a\n# c\n  b\n", "a\nb", ""},
      {"empty value continued", "[vorlen]\nserver =\n  http://next\n", "http://next", ""},
      {"indented key lines", "[vorlen]\n  server = s\n  bottles_dir = d\n", "s", "d"},
      {"other sections skipped", "[a]\nserver = x\n[vorlen]\nserver = s\n[b]\nserver = y\n", "s", ""},
      {"CRLF line ends", "[vorlen]\r\nserver = http://crlf\r\n", "http://crlf", ""},
      {"no final newline", "[vorlen]\nserver = http://end", "http://end", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_settings(row.text);
    ::testing::internal::CaptureStderr();
    Config config = load_config();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(config.server, row.server.empty() ? "http://127.0.0.1:8080" : row.server);
    EXPECT_EQ(config.bottles_dir, row.bottles_dir.empty() ? default_dir() : row.bottles_dir);
    EXPECT_EQ(read_settings(), row.text);  // never rewritten
  }
}

// A key that is found replaces the default even when its value is empty; only a missing key leaves
// the default in place.
TEST_F(SettingsTest, EmptyValueIsKept) {
  write_settings("[vorlen]\nserver =\n");
  EXPECT_EQ(load_config().server, "");
}

TEST_F(SettingsTest, MalformedFilesFailWithTheLine) {
  struct Row {
    const char* name;
    std::string text;
    std::string reason;
  };
  // Each reason is a part of the message, with lines counted from 1. "Server" clashes with
  // "server" because keys are lowered before the lookup. "[]" is too short to count as a header
  // and "[vorlen] extra" does not end in a bracket, so both are searched for a separator and fail
  // there.
  const Row rows[] = {
      {"key before any section", "server = x\n[vorlen]\n", "line 1: key 'server' before any"},
      {"section given twice", "[vorlen]\nserver = a\n[other]\n[vorlen]\n",
       "line 4: section [vorlen] given twice"},
      {"other section given twice", "[a]\n[a]\n[vorlen]\n", "line 2: section [a] given twice"},
      {"key given twice", "[vorlen]\nserver = a\nbottles_dir = b\nServer = c\n",
       "line 4: key 'server' given twice in section [vorlen]"},
      {"key twice in another section", "[x]\nk = 1\nk = 2\n[vorlen]\n", "line 3: key 'k' given twice"},
      {"line that is nothing", "[vorlen]\njust some words\n", "line 2: expected"},
      {"key without name", "[vorlen]\n= x\n", "line 2: no key"},
      {"empty brackets", "[]\n", "line 1: expected"},
      {"text after a header", "[vorlen] extra\n", "line 1: expected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_settings(row.text);
    try {
      load_config();
      // Reached only when load_config returns normally. It does not end the test, so the remaining
      // rows still run.
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      std::string message = failure.what();
      EXPECT_NE(message.find(home_.path().string() + "/.vorlen.conf"), std::string::npos) << message;
      EXPECT_NE(message.find(row.reason), std::string::npos) << message;
    }
  }
}

// The exclusive create finds the name taken, so no defaults are written and no notice appears; the
// directory then reads as empty text.
TEST_F(SettingsTest, DirectoryInPlaceOfTheFileReadsAsEmpty) {
  fs::create_directory(home_.path() / ".vorlen.conf");
  ::testing::internal::CaptureStderr();
  Config config = load_config();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(config.server, "http://127.0.0.1:8080");
  EXPECT_EQ(config.bottles_dir, default_dir());
  EXPECT_TRUE(fs::is_directory(home_.path() / ".vorlen.conf"));
}

TEST_F(SettingsTest, DanglingLinkGetsItsTargetCreated) {
  // Dotfile managers link the settings file into a repository of their own;
  // before the first run the link points at nothing yet.
  struct Row {
    const char* name;
    fs::path link_text;  // relative to the home directory when relative
    fs::path target;     // below the home directory
  };
  // Each row has its own target, so its link still dangles when load_config runs. For the chain,
  // link_target goes from .vorlen.conf to "chain" and on to dotfiles/end.conf, where it stops
  // because nothing exists there.
  const Row rows[] = {
      {"relative link", "dotfiles/vorlen.conf", "dotfiles/vorlen.conf"},
      {"absolute link", home_.path() / "dotfiles" / "abs.conf", "dotfiles/abs.conf"},
      {"chain of links", "chain", "dotfiles/end.conf"},
  };
  // load_config creates the file but no directories, so the target's parent must exist beforehand.
  fs::create_directory(home_.path() / "dotfiles");
  fs::create_symlink("dotfiles/end.conf", home_.path() / "chain");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path conf = home_.path() / ".vorlen.conf";
    // Removes the link itself, not the target it led to; on the first row there is nothing to
    // remove, which is no error.
    fs::remove(conf);
    fs::create_symlink(row.link_text, conf);
    ::testing::internal::CaptureStderr();
    Config config = load_config();
    // The notice names the link in the home directory, not the file that was created behind it.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Created default config: " + conf.string() + "\n");
    EXPECT_EQ(config.server, "http://127.0.0.1:8080");
    EXPECT_TRUE(fs::is_symlink(conf));
    EXPECT_EQ(read_settings(),
              "[vorlen]\nserver = http://127.0.0.1:8080\nbottles_dir = " + default_dir() + "\n\n");
    EXPECT_TRUE(fs::is_regular_file(home_.path() / row.target));
  }
}

TEST_F(SettingsTest, LinkToAnExistingFileIsReadNotRewritten) {
  fs::create_directory(home_.path() / "dotfiles");
  std::ofstream(home_.path() / "dotfiles" / "vorlen.conf") << "[vorlen]\nserver = http://mine\n";
  fs::create_symlink("dotfiles/vorlen.conf", home_.path() / ".vorlen.conf");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_config().server, "http://mine");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_settings(), "[vorlen]\nserver = http://mine\n");
}

TEST_F(SettingsTest, FifoOrDeviceFailsWithoutBlocking) {
  struct Row {
    const char* name;
    void (*make)(const fs::path& conf);
  };
  // A FIFO without a writer could block the reader and /dev/zero never ends, so a plain read might
  // hang here. The ASSERT_EQ in a lambda leaves only that lambda, not the test.
  const Row rows[] = {
      {"fifo", [](const fs::path& conf) { ASSERT_EQ(mkfifo(conf.c_str(), 0600), 0); }},
      {"link to a fifo",
       [](const fs::path& conf) {
         ASSERT_EQ(mkfifo((conf.string() + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(conf.string() + ".fifo", conf);
       }},
      {"link to a device",
       [](const fs::path& conf) { fs::create_symlink("/dev/zero", conf); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path conf = home_.path() / ".vorlen.conf";
    fs::remove(conf);
    row.make(conf);
    try {
      load_config();
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_NE(std::string(failure.what()).find("not a regular file"), std::string::npos)
          << failure.what();
    }
  }
}

TEST_F(SettingsTest, UnreadableFileReadsAsEmpty) {
  const fs::path file = home_.path() / ".vorlen.conf";
  write_settings("[vorlen]\nserver = http://private\n");
  fs::permissions(file, fs::perms::none);
  // The lambda's string comes back as run.text. Getting the default server shows that the private
  // value was not read and that the lack of permission raised no Failure.
  const testing::UnprivilegedRun run =
      testing::run_unprivileged({home_.path(), file}, [] { return load_config().server; });
  ASSERT_TRUE(run.ran) << run.text;
  EXPECT_EQ(run.text, "http://127.0.0.1:8080");
}

TEST_F(SettingsTest, HomeBelowARegularFileFails) {
  // Such a home cannot hold any file, whoever runs this.
  write_settings("");
  // A regular file stands in the middle of this path, so creating the settings file fails with an
  // error other than "already exists", which load_config reports as a Failure.
  setenv("HOME", (home_.path() / ".vorlen.conf" / "home").c_str(), 1);
  EXPECT_THROW(load_config(), Failure);
}

TEST_F(SettingsTest, ReadOnlyHomeFails) {
  // Without write permission, names in the directory can be looked up but none can be added, so
  // creating the default file must fail.
  fs::permissions(home_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const testing::UnprivilegedRun run = testing::run_unprivileged({home_.path()}, [] {
    try {
      load_config();
    } catch (const Failure& failure) {
      return std::string("failed: ") + failure.what();
    }
    return std::string("loaded");
  });
  // Restored before the first ASSERT, which could leave the test early.
  fs::permissions(home_.path(), fs::perms::owner_all);
  ASSERT_TRUE(run.ran) << run.text;
  // rfind with position 0 matches only at the start, so this checks the prefix.
  EXPECT_EQ(run.text.rfind("failed: ", 0), 0u) << run.text;
  EXPECT_FALSE(fs::exists(home_.path() / ".vorlen.conf"));
}

}  // namespace
}  // namespace vorlen
