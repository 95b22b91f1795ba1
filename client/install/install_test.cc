/*
 * Runs installs against loopback HTTP servers and compares exit status, progress reports, captured
 * output and the tree left on disk. The fixture packs a sample bottle into an HTTP response, a
 * test hands that to a server, and the install fetches it into bottles/Game while a callback
 * collects the reports, which pile up in one vector for the length of a test. Two plain tests
 * beside the fixture cover how a bottle gets its name and what counts as an existing one.
 */
#include "install/install.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/file_tree.h"
#include "core/scoped_temp.h"
#include "core/tmpfs_testing.h"
#include "install/archive_segments_testing.h"
#include "install/bottle_swap.h"
#include "local/backup.h"
#include "local/backup_testing.h"
#include "local/sample_bottle_testing.h"
#include "service/http_testing.h"
#include "service/loopback_server_testing.h"
#include "service/resume_testing.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using Report = std::pair<std::string, std::optional<double>>;

// The rows walk the order of precedence: bottle_name, then name, then the reference, then a fixed
// fallback. Null and "" both pass for missing, so bottle_name "" with name "Display" and reference
// "ref" gives "Display".
TEST(InstallBottleName, TakesTheFirstNonEmptyName) {
  struct Row {
    const char* name;
    nlohmann::json record;
    std::optional<std::string> reference;
    const char* expected;
  };
  const Row rows[] = {
      {"bottle name", {{"bottle_name", "Game"}, {"name", "Display"}}, "ref", "Game"},
      {"display name", {{"bottle_name", ""}, {"name", "Display"}}, "ref", "Display"},
      {"null names", {{"bottle_name", nullptr}, {"name", nullptr}}, "ref", "ref"},
      {"nothing", nlohmann::json::object(), std::nullopt, "unknown-bottle"},
      {"empty reference", nlohmann::json::object(), "", "unknown-bottle"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(install_bottle_name(make_archive_record(row.record), row.reference), row.expected);
  }
  // A name of another type is a malformed record, not a missing name.
  EXPECT_THROW(make_archive_record({{"bottle_name", 5}, {"name", "Display"}}), Failure);
  EXPECT_THROW(make_archive_record({{"name", {"Display"}}}), Failure);
  for (const char* bad : {"", ".", "..", "a/b", "/"}) EXPECT_FALSE(is_single_component(bad)) << bad;
  EXPECT_TRUE(is_single_component("..."));
}

// Installs a packed sample bottle served by a one-shot server, recording
// every progress report.
class InstallProgress : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::setlocale(LC_CTYPE, "C.UTF-8"); }

  // Members are initialized in order of declaration: target is built from bottles and bottles from
  // dir, so these three must stay in this order.
  TempDir dir{"install-test-"};
  fs::path bottles = dir.path() / "bottles";
  fs::path target = bottles / "Game";
  std::vector<Report> reports;

  // Packs a sample bottle as a backup and returns the complete response, headers and body, as one
  // string. Content-Length counts the body alone. AStalledDownloadIsTakenUpAgain splits the string
  // at its first blank line to get the archive back.
  std::string archive_response() {
    fs::create_directory(dir.path() / "src");
    BottleRecord bottle;
    bottle.directory = "Game";
    bottle.path = testing::make_sample_bottle(dir.path() / "src", "Game").string();
    fs::path packed = testing::kept_backup(bottle, dir.path());
    std::ifstream in(packed, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    fs::remove(packed);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.str().size()) + "\r\n\r\n" +
           bytes.str();
  }

  int install(const std::string& url, bool replace) {
    return install_archive_from_metadata(
        url, make_archive_record({{"id", 7}, {"bottle_name", "Game"}}), bottles, replace,
        [&](const std::string& message, std::optional<double> fraction) {
          reports.emplace_back(message, fraction);
        });
  }

  // The reports without the download's own, which have tests of their own.
  std::vector<Report> install_steps() const {
    std::vector<Report> steps;
    for (const Report& report : reports) {
      // With position 0, rfind can match only at the start, so this is a prefix test: "Downloading
      // archive" yields 0 and is dropped, "Extracting archive" yields npos and is kept.
      if (report.first.rfind("Download", 0) != 0 && report.first.rfind("Preparing", 0) != 0)
        steps.push_back(report);
    }
    return steps;
  }
};

TEST_F(InstallProgress, ReportsEveryStepAndPrintsNothing) {
  testing::OneShotServer server(archive_response());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(install(server.url(), false), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const std::vector<Report> expected = {
      {"Extracting archive\u2026", std::nullopt},
      {"Installing into " + target.string() + "\u2026", std::nullopt},
      {"Installed bottle 'Game' to " + target.string(), 1.0},
  };
  EXPECT_EQ(reports.front(), Report("Downloading archive\u2026", 0.0));
  EXPECT_EQ(install_steps(), expected);
  EXPECT_TRUE(fs::exists(target / "bottle.yml"));
}

TEST_F(InstallProgress, ReportsTheRemovalOnlyOnceTheNewBottleIsReady) {
  // Marks the old tree: its absence afterwards shows that the bottle was replaced, not merged
  // into.
  fs::create_directories(target / "old-only");
  testing::OneShotServer server(archive_response());
  EXPECT_EQ(install(server.url(), true), 0);
  const std::vector<Report> expected = {
      {"Extracting archive\u2026", std::nullopt},
      {"Installing into " + target.string() + "\u2026", std::nullopt},
      {"Removing existing bottle: " + target.string(), std::nullopt},
      {"Installed bottle 'Game' to " + target.string(), 1.0},
  };
  EXPECT_EQ(install_steps(), expected);
  EXPECT_FALSE(fs::exists(target / "old-only"));
}

TEST_F(InstallProgress, RefusesAnExistingBottleWithoutReplace) {
  fs::create_directories(target);
  ::testing::internal::CaptureStderr();
  // No server is started here. The one report expected below is the refusal, so an install that
  // tried to download first would fail the test by reporting that too.
  EXPECT_EQ(install("http://127.0.0.1:9", false), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Bottle already exists: " + target.string() + "\nUse --replace to overwrite it.\n");
  EXPECT_EQ(reports, std::vector<Report>{Report("Bottle already exists: " + target.string(), std::nullopt)});
}

TEST_F(InstallProgress, LosesARaceForTheTargetWithTheRefusal) {
  testing::OneShotServer server(archive_response());
  // Another install puts its bottle in place while this one gets ready: the
  // report just before the swap is the moment.
  ::testing::internal::CaptureStderr();
  // Calls the entry point directly because the callback has to act, not only record. The target is
  // absent when the install starts, so an early check for it passes; creating it at this report
  // leaves it to the swap to notice.
  const int status = install_archive_from_metadata(
      server.url(), make_archive_record({{"id", 7}, {"bottle_name", "Game"}}), bottles, false,
      [&](const std::string& message, std::optional<double>) {
        reports.emplace_back(message, std::nullopt);
        if (message.rfind("Installing into", 0) == 0) fs::create_directories(target / "winner");
      });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Bottle already exists: " + target.string() + "\nUse --replace to overwrite it.\n");
  EXPECT_EQ(reports.back().first, "Bottle already exists: " + target.string());
  EXPECT_TRUE(fs::is_empty(target / "winner"));
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(target))
    left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"winner"});
  left.clear();
  for (const fs::directory_entry& entry : fs::directory_iterator(bottles))
    left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"Game"});  // no staged tree stays
}

TEST_F(InstallProgress, AStalledDownloadIsTakenUpAgain) {
  const ScopedIdleBound bound(std::chrono::milliseconds(1000));
  // Waits between attempts return at once. The hook outlives this scope unless it is reset, so it
  // is put back right after the install.
  set_resume_sleep([](std::chrono::seconds) {});
  const std::string response = archive_response();
  // The first blank line ends the headers, so find stops there even if the packed bytes hold the
  // same four characters; the 4 skips them.
  const std::string body = response.substr(response.find("\r\n\r\n") + 4);
  // An odd size works too: with 101 bytes half is 50, the first answer sends bytes 0 to 49 and the
  // second sends 51 bytes as "bytes 50-100/101".
  const std::size_t half = body.size() / 2;
  // Both answers carry the same ETag, which marks the second as a part of the same unchanged file.
  const std::string offer = "Accept-Ranges: bytes\r\nETag: \"a1\"\r\n";
  testing::SequenceServer server(std::vector<testing::Answer>{
      testing::stalled_after("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                             offer + "\r\n" + body.substr(0, half)),
      testing::Answer("HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size() - half) +
                      "\r\nContent-Range: bytes " + std::to_string(half) + "-" +
                      std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n" + offer +
                      "\r\n" + body.substr(half))});
  const int status = install(server.url(), false);
  set_resume_sleep(nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(target / "bottle.yml"));
  EXPECT_EQ(server.requests().size(), 2u);
}

// Runs the calling thread, and the threads it starts, on the first `cpus`
// CPUs until the scope ends.
class CpuScope {
 public:
  // An id of 0 means the calling thread, and threads started later inherit its mask, so the scope
  // has to open before the install starts its threads and close on the same thread.
  explicit CpuScope(int cpus) {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    // Picks among the CPUs already allowed, not simply from 0 up: if only 4 to 7 are allowed,
    // asking for two gives 4 and 5. With fewer allowed than asked for, all of them stay.
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < cpus; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &fewer);
        ++kept;
      }
    }
    sched_setaffinity(0, sizeof fewer, &fewer);
  }
  ~CpuScope() { sched_setaffinity(0, sizeof before_, &before_); }
  CpuScope(const CpuScope&) = delete;
  CpuScope& operator=(const CpuScope&) = delete;

 private:
  cpu_set_t before_;
};

// Of two bottles in one archive, the one the archive names first is
// installed, however many writers write the archive: the listing of the
// extracted tree does not choose.
TEST_F(InstallProgress, InstallsTheBottleTheArchiveNamesFirst) {
  const fs::path src = dir.path() / "two";
  // zeta goes first, here and in the tar command, so that archive order and alphabetical order
  // disagree.
  for (const char* name : {"zeta", "alpha"}) {
    testing::make_sample_bottle(src, name);
    // Either bottle would land in the same target, Game, so a file inside has to tell which one
    // was installed.
    std::ofstream(src / name / "which") << name;
    std::ofstream(src / name / "padding") << std::string(200000, name[0]);
  }
  const fs::path packed = dir.path() / "two.tar.gz";
  const std::string command = "tar -czf '" + packed.string() + "' -C '" + src.string() + "' zeta alpha";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(packed, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.str().size()) +
                               "\r\n\r\n" + bytes.str();
  // A tmpfs lists a directory newest first, a disk in an order of its own.
  testing::SmallFileSystem tmpfs(dir.path() / "tmpfs", "64m");
  std::vector<fs::path> temporary_dirs = {dir.path()};
  if (tmpfs.mounted()) temporary_dirs.push_back(tmpfs.path());
  for (const fs::path& temporary : temporary_dirs) {
    const testing::ScopedEnv tmpdir("TMPDIR", temporary.string());
    for (int cpus : {1, 2}) {
      SCOPED_TRACE(temporary.string() + ", CPUs: " + std::to_string(cpus));
      const CpuScope scope(cpus);
      const testing::ShortSegments segments(16384);
      // Each round installs without replace, so the bottle left by the round before would be
      // refused as already existing.
      remove_tree(bottles);
      testing::OneShotServer server(response);
      ASSERT_EQ(install(server.url(), false), 0);
      std::ifstream which(target / "which");
      std::string installed;
      which >> installed;
      EXPECT_EQ(installed, "zeta");
    }
  }
}

TEST(BottleExists, CountsAnythingAtTheTarget) {
  TempDir dir("install-test-");
  fs::create_directory(dir.path() / "dir");
  std::ofstream(dir.path() / "file") << "x";
  // Nothing is ever created at "missing". A check that follows links would call this one absent,
  // yet the name is taken.
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  fs::create_directory_symlink(dir.path() / "dir", dir.path() / "link");
  struct Row {
    const char* name;
    bool exists;
  };
  // The path file/below leads through a regular file, where a lookup fails with ENOTDIR rather
  // than ENOENT; that too has to count as absent.
  const Row rows[] = {{"dir", true},      {"file", true},     {"dangling", true},
                      {"link", true},     {"missing", false}, {"file/below", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(bottle_exists(dir.path() / row.name), row.exists);
  }
}

}  // namespace
}  // namespace vorlen
