#include "install/safe_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <clocale>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/activity.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "core/file_tree.h"
#include "core/file_tree_testing.h"
#include "core/free_space_testing.h"
#include "core/scoped_temp.h"
#include "core/tmpfs_testing.h"
#include "install/archive_segments_testing.h"
#include "install/safe_extract_testing.h"
#include "install/segment_write_testing.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using testing::lstat_of;
using testing::names_in;
using testing::read_bytes;
using testing::write_bytes;

const std::string UNSAFE = "Unsafe archive path detected.";
constexpr time_t STORED_TIME = 1500000000;

// One member to write: a regular file unless `type`, a link target or a
// hard-link target says otherwise.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string content = {};
  std::string symlink = {};
  std::string hardlink = {};
  time_t mtime = STORED_TIME;
};

Entry file(std::string name, std::string content = "data", mode_t perm = 0644) {
  return Entry{.name = std::move(name), .perm = perm, .content = std::move(content)};
}
Entry dir(std::string name, mode_t perm = 0755, time_t mtime = STORED_TIME) {
  return Entry{.name = std::move(name), .type = AE_IFDIR, .perm = perm, .mtime = mtime};
}
Entry symlink(std::string name, std::string target) {
  return Entry{.name = std::move(name), .type = AE_IFLNK, .perm = 0777, .symlink = std::move(target)};
}
Entry hardlink(std::string name, std::string target) {
  return Entry{.name = std::move(name), .hardlink = std::move(target)};
}
Entry special(std::string name, mode_t type) {
  return Entry{.name = std::move(name), .type = type, .perm = 0666};
}

struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Writes `entries` as a pax tar, gzip-compressed unless `gzip` is false.
void write_archive(const fs::path& path, const std::vector<Entry>& entries, bool gzip = true) {
  std::unique_ptr<archive, ArchiveWriteFree> out(archive_write_new());
  ASSERT_EQ(archive_write_set_format_pax_restricted(out.get()), ARCHIVE_OK);
  if (gzip) {
    ASSERT_EQ(archive_write_add_filter_gzip(out.get()), ARCHIVE_OK);
  }
  ASSERT_EQ(archive_write_open_filename(out.get(), path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_filetype(entry.get(), e.type);
    archive_entry_set_perm(entry.get(), e.perm);
    archive_entry_set_mtime(entry.get(), e.mtime, 0);
    if (!e.symlink.empty()) archive_entry_set_symlink(entry.get(), e.symlink.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry.get(), e.hardlink.c_str());
    if (e.type == AE_IFCHR || e.type == AE_IFBLK) archive_entry_set_rdev(entry.get(), makedev(1, 3));
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
    // WARN: a name that is not UTF-8 is stored as raw bytes.
    ASSERT_GE(archive_write_header(out.get(), entry.get()), ARCHIVE_WARN) << e.name;
    if (!e.content.empty()) {
      ASSERT_EQ(archive_write_data(out.get(), e.content.data(), e.content.size()),
                static_cast<la_ssize_t>(e.content.size()));
    }
  }
  ASSERT_EQ(archive_write_close(out.get()), ARCHIVE_OK);
}

// A working area like the install's: the extraction directory "extract",
// beside it a sibling "extract-other", a directory "outside" and a sentinel
// file, all of which an archive must never touch.
class SafeExtract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::setlocale(LC_CTYPE, "C.UTF-8"); }

  void SetUp() override { make_working_area(); }

  // Starts a table row afresh, whatever the row before left behind.
  void reset() {
    for (const std::string& name : names_in(work.path())) remove_tree(work.path() / name);
    make_working_area();
  }

  void make_working_area() {
    fs::create_directory(target);
    fs::create_directory(sibling);
    fs::create_directory(outside);
    write_bytes(sentinel, "keep");
    fs::permissions(sentinel, fs::perms(0640));
    fs::permissions(outside, fs::perms(0750));
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, sentinel.c_str(), times, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, outside.c_str(), times, 0), 0);
  }

  // Extracts and returns the failure message, or "" on success.
  std::string extract() {
    try {
      safe_extract_tar(archive, target);
    } catch (const Failure& failure) {
      return failure.what();
    }
    return "";
  }

  // Nothing was written into the target and nothing outside it changed.
  void expect_untouched() {
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_TRUE(fs::is_empty(sibling));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(names_in(work.path()),
              (std::set<std::string>{"archive.tar.gz", "extract", "extract-other", "outside",
                                     "sentinel"}));
    EXPECT_FALSE(fs::exists(fs::symlink_status("/etc/evil")));
    EXPECT_EQ(read_bytes(sentinel), "keep");
    const struct stat file = lstat_of(sentinel);
    EXPECT_EQ(file.st_mode & 07777, 0640u);
    EXPECT_EQ(file.st_mtime, 1000000000);
    EXPECT_EQ(file.st_nlink, 1u);
    const struct stat directory = lstat_of(outside);
    EXPECT_EQ(directory.st_mode & 07777, 0750u);
    EXPECT_EQ(directory.st_mtime, 1000000000);
  }

  TempDir work{"safe-extract-test-"};
  const fs::path archive = work.path() / "archive.tar.gz";
  const fs::path target = work.path() / "extract";
  const fs::path sibling = work.path() / "extract-other";
  const fs::path outside = work.path() / "outside";
  const fs::path sentinel = work.path() / "sentinel";
};

TEST_F(SafeExtract, RefusesHostileArchivesBeforeWritingAnything) {
  std::string long_name = "bottle/";
  for (int i = 0; i < 25; ++i) long_name += std::string(200, 'd') + "/";
  long_name += "file";
  const std::string long_climb = "bottle/" + std::string(150, 'a') + "/../../../evil";

  struct Row {
    const char* name;
    std::vector<Entry> entries;
  };
  // Each archive starts with harmless members, so a refusal that comes
  // only when the bad member is reached would leave them behind.
  const Entry yml = file("bottle/bottle.yml", "Name: x\n");
  const std::vector<Row> rows = {
      {"parent", {dir("bottle"), yml, file("../evil")}},
      {"absolute", {dir("bottle"), yml, file("/etc/evil")}},
      {"double slash absolute", {dir("bottle"), yml, file("//etc/evil")}},
      {"climbs out further down", {dir("bottle"), yml, file("a/../../evil")}},
      {"dot then parent", {dir("bottle"), yml, file("./../evil")}},
      {"only parent", {dir("bottle"), yml, dir("..")}},
      {"empty name", {dir("bottle"), yml, file("")}},
      {"sibling with same prefix", {dir("bottle"), yml, file("../extract-other/x")}},
      {"longer than PATH_MAX", {dir("bottle"), yml, file(long_name)}},
      {"long pax name hiding parent", {dir("bottle"), yml, file(long_climb)}},
      {"member below a link", {dir("bottle"), symlink("bottle/z:", "/"), file("bottle/z:/evil")}},
      {"member below a later link",
       {dir("bottle"), file("bottle/s/x"), symlink("bottle/s", outside.string())}},
      {"link to outside dir, file through it",
       {dir("bottle"), symlink("bottle/s", outside.string()), file("bottle/s/evil")}},
      {"link through a folded name",
       {dir("bottle"), symlink("bottle/s", outside.string()), file("bottle/x/../s/evil")}},
      {"link below a link",
       {dir("bottle"), symlink("bottle/s", outside.string()), symlink("bottle/s/l", "/")}},
      {"hard link to absolute path", {dir("bottle"), yml, hardlink("bottle/h", sentinel.string())}},
      {"hard link climbing out", {dir("bottle"), yml, hardlink("bottle/h", "../sentinel")}},
      {"hard link through archive link",
       {dir("bottle"), symlink("s", work.path().string()), hardlink("bottle/h", "s/sentinel")}},
      {"hard link to a link, member below it",
       {dir("bottle"), symlink("s", outside.string()), hardlink("h", "s"), file("h/evil")}},
      {"hard link to the target itself", {dir("bottle"), yml, hardlink("bottle/h", ".")}},
      {"link replacing the target", {dir("bottle"), yml, symlink(".", outside.string())}},
      {"fifo", {dir("bottle"), yml, special("bottle/fifo", AE_IFIFO)}},
      {"character device", {dir("bottle"), yml, special("bottle/null", AE_IFCHR)}},
      {"block device", {dir("bottle"), yml, special("bottle/disk", AE_IFBLK)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    write_archive(archive, row.entries);
    EXPECT_EQ(extract(), UNSAFE);
    expect_untouched();
  }
}

// A name that both a link and another member take: the link is never
// written through, and no mode or time lands outside. These are refused.
TEST_F(SafeExtract, RefusesMembersTakingALinksName) {
  struct Row {
    const char* name;
    std::vector<Entry> entries;
  };
  const std::vector<Row> rows = {
      {"file over link to outside file",
       {dir("bottle"), symlink("bottle/f", sentinel.string()), file("bottle/f", "overwritten", 0600)}},
      {"hard link over link",
       {dir("bottle"), file("bottle/a"), symlink("bottle/f", sentinel.string()),
        hardlink("bottle/f", "bottle/a")}},
      {"directory then link of the same name",
       {dir("bottle"), dir("bottle/d", 0700, 1234), symlink("bottle/d", outside.string())}},
      {"directory then link, then file below",
       {dir("bottle"), dir("bottle/d", 0700, 1234), symlink("bottle/d", outside.string()),
        file("bottle/d/evil")}},
      {"link then directory of the same name",
       {dir("bottle"), symlink("bottle/d", outside.string()), dir("bottle/d", 0700, 1234)}},
      {"link then directory, then file below",
       {dir("bottle"), symlink("bottle/d", outside.string()), dir("bottle/d", 0700, 1234),
        file("bottle/d/evil")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    write_archive(archive, row.entries);
    EXPECT_EQ(extract(), UNSAFE);
    expect_untouched();
  }
}

// Links already in the target directory are followed when checking.
TEST_F(SafeExtract, RefusesAMemberBelowALinkAlreadyOnDisk) {
  fs::create_directory_symlink(outside, target / "pre");
  write_archive(archive, {dir("bottle"), file("pre/evil")});
  EXPECT_EQ(extract(), UNSAFE);
  EXPECT_EQ(names_in(target), std::set<std::string>{"pre"});
  EXPECT_TRUE(fs::is_empty(outside));
}

// Whatever stands in the target already is never written through: a link
// there, at a member's name or on its way, refuses the archive.
TEST_F(SafeExtract, RefusesMembersThroughLinksAlreadyOnDisk) {
  struct Row {
    const char* name;
    std::vector<Entry> entries;
  };
  const std::vector<Row> rows = {
      {"file at the link's name", {file("pre", "overwritten")}},
      {"directory at the link's name", {dir("pre", 0700, 1234)}},
      {"below the link, deeper", {dir("bottle"), file("pre/a/b/evil")}},
      {"hard link to a name below the link", {dir("bottle"), hardlink("bottle/h", "pre/inside")}},
      {"below a link inside a directory on disk", {file("real/pre/evil")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    write_bytes(outside / "inside", "kept");
    fs::create_directory_symlink(outside, target / "pre");
    fs::create_directory(target / "real");
    fs::create_directory_symlink(outside, target / "real" / "pre");
    write_archive(archive, row.entries);
    EXPECT_EQ(extract(), UNSAFE);
    EXPECT_EQ(names_in(target), (std::set<std::string>{"pre", "real"}));
    EXPECT_EQ(names_in(target / "real"), std::set<std::string>{"pre"});
    EXPECT_EQ(names_in(outside), std::set<std::string>{"inside"});
    EXPECT_EQ(read_bytes(outside / "inside"), "kept");
    EXPECT_EQ(lstat_of(outside / "inside").st_nlink, 1u);
  }
}

// Each pass reports its progress in compressed bytes, up to the whole
// file, and ends its line; the checking pass comes first.
TEST_F(SafeExtract, ReportsTheProgressOfBothPasses) {
  std::vector<Entry> entries = {dir("bottle")};
  for (int i = 0; i < 40; ++i) {
    std::string content;
    for (int j = 0; content.size() < 50000; ++j) content += std::to_string(i * 131 + j * 7919) + ",";
    entries.push_back(file("bottle/f" + std::to_string(i), content));
  }
  write_archive(archive, entries);
  const std::uint64_t size = fs::file_size(archive);

  struct Report {
    std::string stage;
    std::uint64_t done;
    std::optional<std::uint64_t> total;
  };
  std::vector<Report> reports;
  set_activity_display([&reports](const Activity& a) {
    reports.push_back(Report{std::string(a.stage), a.done, a.total});
  });
  const std::string message = extract();
  set_activity_display({});
  ASSERT_EQ(message, "");

  const std::string checking = "Checking archive\u2026";
  const std::string extracting = "Extracting archive\u2026";
  // Runs of reports: each stage's reports, then the end of its line ("").
  std::vector<std::string> order;
  for (const Report& r : reports) {
    if (order.empty() || order.back() != r.stage) order.push_back(r.stage);
  }
  EXPECT_EQ(order, (std::vector<std::string>{checking, "", extracting, ""}));
  for (const std::string& stage : {checking, extracting}) {
    SCOPED_TRACE(stage);
    std::vector<std::uint64_t> done;
    for (const Report& r : reports) {
      if (r.stage != stage) continue;
      EXPECT_EQ(r.total, size);
      done.push_back(r.done);
    }
    ASSERT_GE(done.size(), 3u);  // more than one block along the way
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_LT(done.front(), size);
    EXPECT_EQ(done.back(), size);
  }
}

TEST_F(SafeExtract, RestoresABottleWithLinksModesAndTimes) {
  write_archive(archive, {
      dir("."),
      dir("./bottle", 0750, 1400000000),
      file("./bottle/bottle.yml", "Name: Game\n", 0640),
      dir("bottle/dosdevices"),
      symlink("bottle/dosdevices/z:", "/"),
      symlink("bottle/dosdevices/c:", "../drive_c"),
      hardlink("bottle/z-again", "bottle/dosdevices/z:"),
      dir("bottle/drive_c", 0700, 1300000000),
      file("bottle/drive_c/caf\xC3\xA9.txt", std::string(300000, 'x'), 0600),
      hardlink("bottle/drive_c/same", "bottle/bottle.yml"),
      file("bottle/setuid", "#!/bin/sh\n", 04755),
      file("bottle/setgid", "", 02711),
      dir("bottle/sticky", 01777),
      dir("bottle/readonly", 0555),
      file("bottle/readonly/inside", "r", 0444),
  });
  ASSERT_EQ(extract(), "");
  const fs::path bottle = target / "bottle";

  EXPECT_EQ(read_bytes(bottle / "bottle.yml"), "Name: Game\n");
  EXPECT_EQ(read_bytes(bottle / "drive_c" / "caf\xC3\xA9.txt"), std::string(300000, 'x'));
  EXPECT_EQ(fs::read_symlink(bottle / "dosdevices" / "z:"), "/");
  EXPECT_EQ(fs::read_symlink(bottle / "dosdevices" / "c:"), "../drive_c");
  // A hard link to a link is that link again.
  EXPECT_EQ(fs::read_symlink(bottle / "z-again"), "/");
  EXPECT_EQ(lstat_of(bottle / "drive_c" / "same").st_ino, lstat_of(bottle / "bottle.yml").st_ino);

  struct Row {
    const char* name;
    mode_t mode;
    time_t mtime;
  };
  const Row rows[] = {
      {"bottle", 0750, 1400000000},
      {"bottle/bottle.yml", 0640, STORED_TIME},
      {"bottle/drive_c", 0700, 1300000000},
      {"bottle/drive_c/caf\xC3\xA9.txt", 0600, STORED_TIME},
      {"bottle/setuid", 0755, STORED_TIME},
      {"bottle/setgid", 0711, STORED_TIME},
      {"bottle/sticky", 01777, STORED_TIME},
      {"bottle/readonly", 0555, STORED_TIME},
      {"bottle/readonly/inside", 0444, STORED_TIME},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const struct stat st = lstat_of(target / row.name);
    EXPECT_EQ(st.st_mode & 07777, row.mode);
    EXPECT_EQ(st.st_mtime, row.mtime);
  }
  EXPECT_EQ(names_in(work.path()),
            (std::set<std::string>{"archive.tar.gz", "extract", "extract-other", "outside",
                                   "sentinel"}));
}

TEST_F(SafeExtract, AcceptsNamesThatFoldBackInside) {
  write_archive(archive, {
      dir("bottle"),
      file("bottle/sub/../a"),
      file("../extract/bottle/b"),
      symlink("bottle/link", "../outside"),
      file("bottle/link-not-below/c"),
      file("bottle/latin1-\xE9"),
  });
  ASSERT_EQ(extract(), "");
  EXPECT_TRUE(fs::is_regular_file(target / "bottle" / "a"));
  EXPECT_TRUE(fs::is_regular_file(target / "bottle" / "b"));
  EXPECT_TRUE(fs::is_regular_file(target / "bottle" / "link-not-below" / "c"));
  EXPECT_FALSE(fs::exists(target / "bottle" / "sub"));
  EXPECT_TRUE(fs::is_regular_file(target / "bottle" / "latin1-\xE9"));
}

TEST_F(SafeExtract, FailsWithADiagnosticOnWhatIsNotAGzipTar) {
  const fs::path plain = work.path() / "plain.tar";
  write_archive(plain, {dir("bottle"), file("bottle/bottle.yml")}, false);
  const std::string plain_tar = read_bytes(plain);
  fs::remove(plain);
  write_archive(archive, {dir("bottle"), file("bottle/bottle.yml", std::string(200000, 'y'))});
  const std::string good = read_bytes(archive);

  std::string random;
  for (int i = 0; i < 4096; ++i) random += static_cast<char>((i * 7919 + 13) % 251);
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row rows[] = {
      {"plain tar", plain_tar},
      {"random bytes", random},
      {"empty file", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"damaged in the middle", good.substr(0, 60) + std::string(200, '\x5a') + good.substr(260)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    write_bytes(archive, row.bytes);
    const std::string message = extract();
    EXPECT_NE(message, "");
    EXPECT_NE(message, UNSAFE);
    expect_untouched();
  }
}

TEST_F(SafeExtract, FailsWhenAHardLinkTargetIsNotYetExtracted) {
  write_archive(archive, {dir("bottle"), hardlink("bottle/h", "bottle/later"), file("bottle/later")});
  const std::string message = extract();
  EXPECT_NE(message, "");
  EXPECT_NE(message, UNSAFE);
}

using testing::SmallFileSystem;

// A full disk fails the extraction with the system's reason; it never passes
// as a short file. Compressible data keeps the archive itself small.
TEST_F(SafeExtract, FailsWhenTheDiskIsFull) {
  SmallFileSystem small(work.path() / "small", "2m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error;
  const fs::path into = small.path() / "extract";
  fs::create_directory(into);

  struct Row {
    const char* name;
    std::vector<Entry> entries;
  };
  const std::string big(6 << 20, 'z');
  const std::vector<Row> rows = {
      {"one file larger than the disk", {dir("bottle"), file("bottle/big", big)}},
      {"many files filling it up",
       {dir("bottle"), file("bottle/a", std::string(900 << 10, 'a')),
        file("bottle/b", std::string(900 << 10, 'b')), file("bottle/c", std::string(900 << 10, 'c'))}},
  };
  // Stopped short of the reserve where the free space is seen; failing
  // with the full disk's own error where another writer fills it unseen.
  for (const bool filled_unseen : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (filled_unseen ? ", filled unseen" : ""));
      remove_tree(into);
      fs::create_directory(into);
      write_archive(archive, row.entries);
      std::optional<testing::PosedFreeSpace> posed;
      if (filled_unseen) posed.emplace(testing::plenty_of_space);
      std::string message;
      try {
        safe_extract_tar(archive, into);
      } catch (const Failure& failure) {
        message = failure.what();
      }
      const std::string expected = filled_unseen ? std::string(std::strerror(ENOSPC))
                                                 : "not enough space in " + into.string();
      EXPECT_NE(message.find(expected), std::string::npos) << message;
    }
  }
  remove_tree(into);
}

// ---- Archives no honest packer writes, byte by byte -----------------------

std::string octal(std::uint64_t value, std::size_t width) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + value % 8));
    value /= 8;
  } while (value != 0);
  return std::string(width - 1 - digits.size(), '0') + digits + '\0';
}

std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// One ustar header block.
std::string tar_header(const std::string& name, char type, std::uint64_t size,
                       const std::string& link = "") {
  std::string block(512, '\0');
  auto put = [&block](std::size_t at, const std::string& field) { block.replace(at, field.size(), field); };
  put(0, name);
  put(100, octal(0644, 8));
  put(108, octal(0, 8));
  put(116, octal(0, 8));
  put(124, octal(size, 12));
  put(136, octal(STORED_TIME, 12));
  put(148, std::string(8, ' '));
  block[156] = type;
  put(157, link);
  put(257, std::string("ustar\0", 6));
  put(263, "00");
  unsigned sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  put(148, octal(sum, 7) + " ");
  return block;
}

// `block` as GNU tar writes a header, with the "real size" field that
// readers take as the file's size, whatever the data after it holds.
std::string with_gnu_real_size(std::string block, std::uint64_t real_size) {
  block.replace(257, 8, std::string("ustar  \0", 8));
  block.replace(483, 12, octal(real_size, 12));
  block.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  block.replace(148, 8, octal(sum, 7) + " ");
  return block;
}

// A pax extended header with `records` (key, value) for the member after it.
std::string pax_header(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string body;
  for (const auto& [key, value] : records) {
    const std::string rest = " " + key + "=" + value + "\n";
    std::size_t length = rest.size() + 1;
    while (std::to_string(length).size() + rest.size() != length) ++length;
    body += std::to_string(length) + rest;
  }
  return tar_header("PaxHeader/member", 'x', body.size()) + padded(body);
}

void write_gzip(const fs::path& path, const std::string& tar) {
  gzFile out = gzopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(gzwrite(out, tar.data(), static_cast<unsigned>(tar.size())), static_cast<int>(tar.size()));
  ASSERT_EQ(gzclose(out), Z_OK);
}

std::string end_of_archive() { return std::string(1024, '\0'); }

// A hard link that carries `data` for the file it links to (pax says its size).
std::string hard_link_with_data(const std::string& name, const std::string& target,
                                const std::string& data) {
  return pax_header({{"size", std::to_string(data.size())}}) +
         tar_header(name, '1', data.size(), target) + padded(data);
}

// A GNU sparse 1.0 member declaring `real_size` bytes whose map lists
// `regions` blocks of 4096 bytes of data, one after the other.
std::string sparse_member(const std::string& name, std::uint64_t real_size, int regions) {
  std::string map = std::to_string(regions) + "\n";
  for (int i = 0; i < regions; ++i) map += std::to_string(i * 4096) + "\n4096\n";
  const std::string data = padded(map) + std::string(static_cast<std::size_t>(regions) * 4096, 'z');
  return pax_header({{"GNU.sparse.major", "1"},
                     {"GNU.sparse.minor", "0"},
                     {"GNU.sparse.name", name},
                     {"GNU.sparse.realsize", std::to_string(real_size)}}) +
         tar_header("GNUSparseFile.0/" + name.substr(name.rfind('/') + 1), '0', data.size()) + data;
}

CheckedMembers check_file(const fs::path& archive, const fs::path& target) {
  FileHandle file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  return check_archive_members(read_compressed_file(file.get(), archive.string()), archive.string(),
                               target);
}

// The room checked before writing is every byte the writing pass writes,
// whatever the headers claim.
TEST_F(SafeExtract, CountsEveryByteOfDataThatWillBeWritten) {
  struct Row {
    const char* name;
    std::string tar;
    std::uint64_t data_bytes;
  };
  const std::string directory = tar_header("bottle/", '5', 0);
  const std::vector<Row> rows = {
      {"regular files", directory + tar_header("bottle/a", '0', 3) + padded("abc") +
                            tar_header("bottle/b", '0', 600) + padded(std::string(600, 'b')),
       603},
      {"a sparse map holding more than the declared size",
       directory + sparse_member("bottle/s", 10, 8), 8 * 4096},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    write_gzip(archive, row.tar + end_of_archive());
    const CheckedMembers checked = check_file(archive, target);
    EXPECT_EQ(checked.data_bytes, row.data_bytes);
    // The writing pass writes exactly that, and accepts the archive.
    EXPECT_EQ(extract(), "");
  }
}

// Told that less was counted than the archive holds, the writer stops
// before it writes a byte beyond the count.
TEST_F(SafeExtract, WriterStopsAtTheCountedBytes) {
  write_gzip(archive, tar_header("bottle/", '5', 0) + tar_header("bottle/a", '0', 300000) +
                          padded(std::string(300000, 'h')) + end_of_archive());
  CheckedMembers checked = check_file(archive, target);
  ASSERT_EQ(checked.data_bytes, 300000u);
  checked.data_bytes = 1000;
  std::string message;
  try {
    safe_extract_tar(archive, target, checked);
  } catch (const Failure& failure) {
    message = failure.what();
  }
  EXPECT_EQ(message, "archive changed while it was extracted: '" + archive.string() + "'");
  EXPECT_LE(fs::file_size(target / "bottle" / "a"), 1000u);
}

// Adds `tar` to the file at `path` as one more gzip member.
void append_gzip_member(const fs::path& path, const std::string& tar) {
  gzFile out = gzopen(path.c_str(), "ab");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(gzwrite(out, tar.data(), static_cast<unsigned>(tar.size())), static_cast<int>(tar.size()));
  ASSERT_EQ(gzclose(out), Z_OK);
}

// Only the end-of-archive block shows that the tar data is whole: without
// it, an archive cut where two gzip members meet reads as well-formed.
TEST_F(SafeExtract, RequiresTheEndOfArchiveBlock) {
  const std::string first = tar_header("bottle/", '5', 0) + tar_header("bottle/a", '0', 3) + padded("abc");
  const std::string second = tar_header("bottle/b", '0', 3) + padded("def");
  const std::string refused =
      "cannot read archive '" + archive.string() + "': the tar data stops without its end-of-archive block";
  struct Row {
    const char* name;
    std::vector<std::string> members;
    bool whole;
  };
  const std::vector<Row> rows = {
      {"one member with the block", {first + second + end_of_archive()}, true},
      {"a single block of zeros", {first + second + std::string(512, '\0')}, true},
      {"two members with the block", {first, second + end_of_archive()}, true},
      {"one member without the block", {first + second}, false},
      {"cut where two members meet", {first}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    write_gzip(archive, row.members[0]);
    for (std::size_t i = 1; i < row.members.size(); ++i) append_gzip_member(archive, row.members[i]);
    EXPECT_EQ(extract(), row.whole ? "" : refused);
    if (!row.whole) expect_untouched();
  }
}

TEST_F(SafeExtract, MissingArchiveIsNotFound) {
  EXPECT_THROW(safe_extract_tar(work.path() / "missing.tar.gz", target), NotFoundError);
}

// ---- Segments written side by side ------------------------------------------

// Everything an extraction restores of a tree, by path: type, permission
// bits, content or link target, which paths are one file, and the mtime
// (a directory's only when `directory_times` is set), the content by its
// size and hash.
std::map<std::string, std::string> described(const fs::path& root, bool directory_times = true) {
  std::vector<fs::path> paths;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
    paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::map<std::string, std::string> tree;
  std::map<ino_t, std::string> first_name;
  for (const fs::path& path : paths) {
    const struct stat st = lstat_of(path);
    const std::string name = path.lexically_relative(root).string();
    std::string text = std::to_string(st.st_mode) + " ";
    if (!S_ISDIR(st.st_mode) || directory_times) text += std::to_string(st.st_mtime) + " ";
    if (S_ISLNK(st.st_mode)) text += "-> " + fs::read_symlink(path).string();
    if (S_ISREG(st.st_mode)) {
      auto [it, fresh] = first_name.try_emplace(st.st_ino, name);
      const std::string content = read_bytes(path);
      text += fresh ? std::to_string(content.size()) + " bytes, hash " +
                          std::to_string(std::hash<std::string>{}(content))
                    : "same file as " + it->second;
    }
    tree[name] = text;
  }
  return tree;
}

// The tree GNU tar makes of `archive` in the new directory `into`, without
// directory times (tar sets a directory's time when it leaves it).
std::map<std::string, std::string> described_by_gnu_tar(const fs::path& archive, const fs::path& into) {
  fs::create_directory(into);
  const std::string command = "tar -xpzf '" + archive.string() + "' -C '" + into.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return described(into, false);
}

// Bytes that compress like a game's data: little.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// Bytes that compress about 2 to 1 like a game's level data: deflate
// codes them, so inflating them is work.
std::string level_data(std::size_t size, std::uint32_t seed) {
  std::string bytes = noise(size, seed);
  for (char& c : bytes) c = static_cast<char>('a' + (static_cast<unsigned char>(c) & 0x0f));
  return bytes;
}

Entry at_time(Entry entry, time_t mtime) {
  entry.mtime = mtime;
  return entry;
}

// A bottle in which order matters: a read-only directory early whose files
// come late, a file much longer than a segment, names that need pax
// records, links of both kinds, the hard ones at the end. Every directory
// is a member, so every time in the tree is a stored one.
std::vector<Entry> bottle_in_many_segments(std::size_t small_files) {
  const std::string deep_parent = "bottle/" + std::string(120, 'd');
  const std::string deep = deep_parent + "/" + std::string(80, 'e');
  std::vector<Entry> entries = {
      dir("bottle", 0750, 1400000000),
      dir("bottle/readonly", 0555, 1300000000),
      at_time(file("bottle/bottle.yml", "Name: Game\n", 0640), 1200000000),
      dir("bottle/dosdevices"),
      symlink("bottle/dosdevices/z:", "/"),
      symlink("bottle/dosdevices/c:", "../drive_c"),
      file("bottle/game.exe", noise(300000, 7), 0755),
      dir(deep_parent),
      dir(deep, 0700, 1100000000),
      dir("bottle/drive_c", 0755, 1000000000),
      file(deep + "/caf\xC3\xA9 " + std::string(90, 'n') + ".txt", "long name\n"),
  };
  for (std::size_t i = 0; i < small_files; ++i) {
    const std::string name = "bottle/drive_c/f" + std::to_string(i);
    entries.push_back(at_time(file(name, noise(700 + 37 * i, static_cast<std::uint32_t>(i)), 0600),
                              1000000000 + static_cast<time_t>(i)));
  }
  entries.push_back(file("bottle/readonly/late", "written late", 0444));
  entries.push_back(symlink("bottle/latest", "drive_c/f1"));
  entries.push_back(hardlink("bottle/same-yml", "bottle/bottle.yml"));
  entries.push_back(hardlink("bottle/z-again", "bottle/dosdevices/z:"));
  return entries;
}

// An archive split into segments restores, written by several threads, the
// very tree that one thread writes, and what GNU tar restores (but for
// directory times: tar sets a directory's time when it leaves it, so a
// directory whose files come late keeps the time of the extraction).
TEST_F(SafeExtract, SegmentsWrittenSideBySideMakeTheSameTree) {
  struct Row {
    const char* name;
    std::uint64_t interval;
    std::size_t small_files;
  };
  const Row rows[] = {
      {"a few segments", 64 << 10, 100},
      {"more segments than are kept: neighbours joined", 1024, 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    write_archive(archive, bottle_in_many_segments(row.small_files));
    ASSERT_EQ(extract(), "");
    const auto in_one_stream = described(target);

    remove_tree(target);
    fs::create_directory(target);
    testing::ShortSegments segments(row.interval);
    const CheckedMembers checked = check_file(archive, target);
    ASSERT_GE(checked.segments.size(), 3u);
    ASSERT_LE(checked.segments.size(), MAX_SEGMENTS);
    ASSERT_EQ(extract(), "");
    EXPECT_EQ(described(target), in_one_stream);
    EXPECT_EQ(described(target, false), described_by_gnu_tar(archive, work.path() / "by-tar"));
  }
}

// Whatever the archive, its writing in segments comes to what its writing
// as one stream does: the same verdict, the same failure text and the same
// tree. Segments start at any member, so each row puts the member that
// matters after enough data for a segment to start at it.
TEST_F(SafeExtract, WritingInSegmentsComesToWhatOneStreamDoes) {
  // Past two reads of the check pass (a segment starts at the first member
  // after a read that began once one was due).
  const std::string start = tar_header("bottle/", '5', 0) + tar_header("bottle/big", '0', 700000) +
                            padded(noise(700000, 7));
  const std::string small = tar_header("bottle/after", '0', 5) + padded("after");
  const std::string long_name = "bottle/" + std::string(150, 'n');
  const std::string global_body = "19 comment=shared\n";
  std::string damaged = tar_header("bottle/damaged", '0', 3) + padded("abc");
  damaged[150] = '9';  // a digit of the checksum
  struct Row {
    const char* name;
    std::string tar;
  };
  const Row rows[] = {
      {"a member of a type no reader knows", start + tar_header("bottle/odd", '!', 3) + padded("odd") + small},
      {"a global pax header first",
       tar_header("pax_global_header", 'g', global_body.size()) + padded(global_body) + start + small},
      {"a pax name", start + pax_header({{"path", long_name}}) + tar_header("bottle/short", '0', 4) +
                         padded("long") + small},
      {"a GNU long name", start + tar_header("././@LongLink", 'L', long_name.size() + 1) +
                              padded(long_name + '\0') + tar_header("bottle/short", '0', 4) +
                              padded("long") + small},
      {"a damaged header", start + damaged + small},
      {"a file whose GNU real size is larger than its data",
       start + with_gnu_real_size(tar_header("bottle/huge", '0', 4096), 1ull << 24) + padded(noise(4096, 8))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    write_gzip(archive, row.tar + end_of_archive());
    const std::string in_one_stream = extract();
    const auto one_stream_tree = described(target);

    remove_tree(target);
    fs::create_directory(target);
    testing::ShortSegments segments(2048);
    const std::string in_segments = extract();
    EXPECT_EQ(in_segments, in_one_stream);
    EXPECT_EQ(described(target), one_stream_tree);
    // The archives that pass are written in segments indeed.
    remove_tree(target);
    fs::create_directory(target);
    if (in_one_stream.empty()) {
      EXPECT_GE(check_file(archive, target).segments.size(), 2u);
    }
  }
}

// A hard link with data of its own is read one way by GNU tar (the linked
// file keeps its bytes) and another by libarchive (the data replaces
// them): refused by the check pass, whether the tree would be written in
// one stream or in segments, before a byte of it is written, and never
// counted as room the tree needs.
TEST_F(SafeExtract, RefusesAHardLinkThatCarriesData) {
  const std::string directory = tar_header("bottle/", '5', 0);
  const std::string file_a = tar_header("bottle/a", '0', 4) + padded("kept");
  const std::string big = tar_header("bottle/big", '0', 700000) + padded(noise(700000, 5));
  const std::string refused = "Archive holds a hard link that carries data: 'bottle/b'";
  struct Row {
    const char* name;
    std::string tar;
  };
  const Row rows[] = {
      {"beside its file", directory + file_a + hard_link_with_data("bottle/b", "bottle/a", "over")},
      {"in a segment after its file's",
       directory + file_a + big + hard_link_with_data("bottle/b", "bottle/a", std::string(5000, 'h'))},
      {"before a large file",
       directory + file_a + hard_link_with_data("bottle/b", "bottle/a", "x") + big},
      {"with more data than its file", directory + file_a + big +
                                           hard_link_with_data("bottle/b", "bottle/big", noise(800000, 6))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool in_segments : {false, true}) {
      SCOPED_TRACE(in_segments ? "in segments" : "in one stream");
      reset();
      write_gzip(archive, row.tar + end_of_archive());
      std::optional<testing::ShortSegments> segments;
      if (in_segments) segments.emplace(2048);
      EXPECT_EQ(extract(), refused);
      expect_untouched();
    }
  }
}

// A large file costs the check pass one kept position for each restart
// point inside it, not one before every read of its data, and the segments
// there start inside its data, each where the one before stops.
TEST_F(SafeExtract, KeepsOnePositionPerRestartPointInsideALargeFile) {
  constexpr std::uint64_t INTERVAL = 1 << 20;
  write_gzip(archive, tar_header("bottle/", '5', 0) + tar_header("bottle/big", '0', 8 << 20) +
                          padded(level_data(8 << 20, 11)) + tar_header("bottle/after", '0', 5) +
                          padded("after") + end_of_archive());
  const testing::ShortSegments segments(INTERVAL);
  const std::uint64_t before = testing::positions_kept();
  const CheckedMembers checked = check_file(archive, target);
  ASSERT_GE(checked.segments.size(), 6u);
  EXPECT_LE(testing::positions_kept() - before, checked.segments.size() + 1);
  const std::uint64_t data_begin = 2 * 512;  // after two headers
  for (std::size_t i = 1; i < checked.segments.size(); ++i) {
    SCOPED_TRACE(i);
    const ArchiveSegment& segment = checked.segments[i];
    ASSERT_TRUE(segment.continues.has_value());
    EXPECT_EQ(segment.continues->member, 2u);
    EXPECT_EQ(segment.continues->file_offset, segment.tar_offset - data_begin);
    EXPECT_EQ(segment.continues->data_end, data_begin + (8u << 20));
    EXPECT_GE(segment.tar_offset - checked.segments[i - 1].tar_offset, INTERVAL);
  }
  EXPECT_EQ(extract(), "");
  EXPECT_EQ(read_bytes(target / "bottle/big"), level_data(8 << 20, 11));
}

// A file split between segments, each part written by whichever thread
// takes its segment, comes out as one stream writes it and as GNU tar
// does: whatever restart points it straddles, all zeros, read-only, and
// with hard links to it. Stored data is not split.
TEST_F(SafeExtract, AFileSplitBetweenSegmentsIsWrittenWhole) {
  // Reads hand out at most a quarter of it, so a segment starts within a
  // quarter past where one is due.
  constexpr std::uint64_t INTERVAL = 1 << 20;
  constexpr std::size_t EVERY = SIZE_MAX;  // every segment but the first
  const Entry before = file("bottle/before", "a small file first");
  const Entry after = file("bottle/after", "a small file after");
  struct Row {
    const char* name;
    std::vector<Entry> entries;
    std::size_t continued;  // segments that start inside a file
  };
  const std::vector<Row> rows = {
      {"straddling one restart point",
       {dir("bottle"), before, file("bottle/data.pak", level_data(INTERVAL * 8 / 5, 1)), after}, 1},
      {"straddling two",
       {dir("bottle"), before, file("bottle/data.pak", level_data(INTERVAL * 29 / 10, 2)), after}, 2},
      {"straddling every one, the archive's only file",
       {file("bottle.pak", level_data(INTERVAL * 6 + 100, 3))}, EVERY},
      {"zeros that compress to almost nothing",
       {dir("bottle"), file("bottle/zeros.img", std::string(INTERVAL * 6, '\0'))}, EVERY},
      {"random bytes, which deflate stores: inflating them is a copy, and one file takes one "
       "writer at a time",
       {dir("bottle"), before, file("bottle/data.pak", noise(INTERVAL * 3, 6)), after}, 0},
      {"read-only, with hard links to it",
       {dir("bottle"), file("bottle/data.pak", level_data(INTERVAL * 3, 4), 0444), after,
        hardlink("bottle/same.pak", "bottle/data.pak"), hardlink("bottle/again.pak", "bottle/data.pak")},
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    write_archive(archive, row.entries);
    ASSERT_EQ(extract(), "");
    const auto in_one_stream = described(target);

    remove_tree(target);
    fs::create_directory(target);
    const testing::ShortSegments segments(INTERVAL);
    const CheckedMembers checked = check_file(archive, target);
    const auto continued = std::count_if(checked.segments.begin(), checked.segments.end(),
                                         [](const ArchiveSegment& segment) { return segment.continues.has_value(); });
    EXPECT_EQ(static_cast<std::size_t>(continued),
              row.continued == EVERY ? checked.segments.size() - 1 : row.continued);
    ASSERT_EQ(extract(), "");
    EXPECT_EQ(described(target), in_one_stream);
    EXPECT_EQ(described(target, false), described_by_gnu_tar(archive, work.path() / "by-tar"));
  }
}

// Archives whose tree depends on the order of their members are written in
// one stream, as before, however long they are.
TEST_F(SafeExtract, ArchivesThatNeedTheirOrderAreWrittenInOneStream) {
  struct Row {
    const char* name;
    std::vector<Entry> tail;
    bool succeeds;
  };
  const std::vector<Row> rows = {
      {"a name given twice", {file("bottle/drive_c/f1", "the later one")}, true},
      {"a file where a directory is", {file("bottle/drive_c", "replaces it")}, false},
      {"a hard link before its target",
       {hardlink("bottle/early", "bottle/later"), file("bottle/later")}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    std::vector<Entry> entries = bottle_in_many_segments(50);
    entries.insert(entries.end() - 4, row.tail.begin(), row.tail.end());
    write_archive(archive, entries);
    const std::string alone = extract();
    const auto in_one_stream = described(target, row.succeeds);

    remove_tree(target);
    fs::create_directory(target);
    testing::ShortSegments segments(4096);
    EXPECT_TRUE(check_file(archive, target).segments.empty());
    EXPECT_EQ(extract(), alone);
    EXPECT_EQ(alone.empty(), row.succeeds) << alone;
    // A failed extraction leaves its directories with the time it made them.
    EXPECT_EQ(described(target, row.succeeds), in_one_stream);
  }
  // Nothing may stand in the target before, either.
  reset();
  write_archive(archive, bottle_in_many_segments(50));
  write_bytes(target / "there-before", "x");
  testing::ShortSegments segments(4096);
  EXPECT_TRUE(check_file(archive, target).segments.empty());
}

// Bytes that change after the check, in any segment, fail the extraction
// as a damaged archive: a segment's bytes are proven like a whole member's.
TEST_F(SafeExtract, ASegmentDamagedAfterTheCheckFailsTheExtraction) {
  std::vector<Entry> entries = {dir("bottle")};
  for (int i = 0; i < 8; ++i)
    entries.push_back(file("bottle/part" + std::to_string(i), noise(100000, 100 + i)));
  struct Row {
    const char* name;
    int part;  // whose bytes change
  };
  const Row rows[] = {{"a middle segment", 4}, {"the last segment", 7}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    write_archive(archive, entries);
    testing::ShortSegments segments(150000);
    const CheckedMembers checked = check_file(archive, target);
    ASSERT_GE(checked.segments.size(), 3u);
    // Random bytes are stored as they are: find some of the part's and
    // change one.
    std::string bytes = read_bytes(archive);
    const std::size_t at = bytes.find(noise(100000, 100 + row.part).substr(50000, 64));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 10] = static_cast<char>(bytes[at + 10] ^ 0x20);
    write_bytes(archive, bytes);
    std::string message;
    try {
      safe_extract_tar(archive, target, checked);
    } catch (const Failure& failure) {
      message = failure.what();
    }
    EXPECT_EQ(message, "cannot read archive '" + archive.string() +
                           "': gzip check value or length does not match the data");
  }
}

// A disk that fills while several threads write stops them all, with the
// system's reason, whether it fills between files or inside one that the
// threads write parts of.
TEST_F(SafeExtract, ADiskFullInALateSegmentStopsEveryWriter) {
  SmallFileSystem small(work.path() / "small", "3m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error;
  const fs::path into = small.path() / "extract";
  std::vector<Entry> levels = {dir("bottle")};
  for (int i = 0; i < 12; ++i)
    levels.push_back(file("bottle/level" + std::to_string(i), std::string(500000, static_cast<char>('a' + i))));
  struct Row {
    const char* name;
    std::vector<Entry> entries;
  };
  const std::vector<Row> rows = {
      {"files of half a megabyte", levels},
      {"one file split between segments", {dir("bottle"), file("bottle/data.pak", level_data(6 << 20, 5))}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_directory(into);
    write_archive(archive, row.entries);
    testing::ShortSegments segments(256 << 10);
    const CheckedMembers checked = check_file(archive, into);
    ASSERT_GE(checked.segments.size(), 3u);
    std::string message;
    try {
      safe_extract_tar(archive, into, checked);
    } catch (const Failure& failure) {
      message = failure.what();
    }
    EXPECT_NE(message.find("not enough space in " + into.string()), std::string::npos) << message;
    remove_tree(into);
  }
}

// What the writers of a split file let a test see: how often one was
// begun, how many later parts were written, and whether the writer that
// began the file saw a later part written while it held off its own.
struct SplitFileGate {
  std::mutex mutex;
  std::condition_variable changed;
  int begun = 0;
  int parts_written = 0;
  bool part_seen_while_held = false;
};
// The gate of the test that runs, set before its writers start.
SplitFileGate* split_file_gate = nullptr;

// Only ends a wait that the writers never end when they wait for each
// other in the wrong order; a right order ends it at once.
constexpr auto SPLIT_FILE_DEADLINE = std::chrono::seconds(60);

void hold_until_a_later_part_is_written() {
  SplitFileGate& gate = *split_file_gate;
  std::unique_lock lock(gate.mutex);
  ++gate.begun;
  gate.part_seen_while_held =
      gate.changed.wait_for(lock, SPLIT_FILE_DEADLINE, [&gate] { return gate.parts_written > 0; });
}

void count_a_later_part() {
  SplitFileGate& gate = *split_file_gate;
  {
    std::lock_guard lock(gate.mutex);
    ++gate.parts_written;
  }
  gate.changed.notify_all();
}

// The segments that continue a file write their parts as soon as the file
// exists, not once the segment that made it has written all of its own:
// held after beginning the file, that segment sees a later part written.
TEST_F(SafeExtract, ASplitFileTakesItsLaterPartsWhileItsFirstIsWritten) {
  constexpr std::uint64_t INTERVAL = 1 << 20;
  const std::string data = level_data(INTERVAL * 4 + 100, 12);
  write_archive(archive, {dir("bottle"), file("bottle/before", "first"), file("bottle/data.pak", data),
                          file("bottle/after", "last")});
  const testing::ShortSegments segments(INTERVAL);
  const testing::PosedSegmentWriters writers(4);
  const CheckedMembers checked = check_file(archive, target);
  ASSERT_GE(checked.segments.size(), 4u);
  ASSERT_TRUE(checked.segments[1].continues.has_value());
  SplitFileGate gate;
  split_file_gate = &gate;
  {
    const testing::PosedSplitFileBegun begun(hold_until_a_later_part_is_written);
    const testing::PosedSplitFilePart part(count_a_later_part);
    EXPECT_EQ(extract(), "");
  }
  split_file_gate = nullptr;
  EXPECT_EQ(gate.begun, 1);
  EXPECT_GE(gate.parts_written, 1);
  EXPECT_TRUE(gate.part_seen_while_held);
  EXPECT_EQ(read_bytes(target / "bottle/data.pak"), data);
}

}  // namespace
}  // namespace vorlen
