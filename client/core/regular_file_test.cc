/*
 * Checks both readers against real files, links, FIFOs and devices made in a fresh temporary
 * directory for each test. The strict reader must return the exact bytes or throw, with a missing
 * file told apart from other failures. The permitted reader must give nothing for a directory or
 * an unreadable file, yet still throw for the rest. If opening a FIFO ever blocked, these tests
 * would hang rather than fail.
 */
#include "core/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/scoped_temp.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;

class RegularFile : public ::testing::Test {
 protected:
  void write(const fs::path& p, const std::string& content) {
    // The stream is a temporary, closed at the end of this statement, so the content is on file
    // before a test reads it.
    std::ofstream(p, std::ios::binary) << content;
  }
  TempDir dir{"regular-file-test-"};
};

TEST_F(RegularFile, ReadsFileAndFollowsLinks) {
  // The length is given because the text holds a NUL: without it the string would end after the 8
  // bytes of "Name: x\n" and lose the last 5.
  const std::string content("Name: x\n\0tail", 13);
  write(dir.path() / "bottle.yml", content);
  write(dir.path() / "empty", "");
  fs::create_symlink("bottle.yml", dir.path() / "link");
  EXPECT_EQ(read_small_regular_file(dir.path() / "bottle.yml"), content);
  EXPECT_EQ(read_small_regular_file(dir.path() / "link"), content);
  EXPECT_EQ(read_small_regular_file(dir.path() / "empty"), "");
}

TEST_F(RegularFile, ReadsUpToLimitAndRefusesMore) {
  // More than the reader's 65536-byte buffer, so the content is put together from several reads.
  write(dir.path() / "exact", std::string(100000, 'x'));
  EXPECT_EQ(read_small_regular_file(dir.path() / "exact", 100000).size(), 100000u);
  // One byte over the limit: the size from fstat already refuses it, before anything is read.
  EXPECT_THROW(read_small_regular_file(dir.path() / "exact", 99999), Failure);
  write(dir.path() / "large", std::string(SMALL_FILE_LIMIT + 1, 'x'));
  EXPECT_THROW(read_small_regular_file(dir.path() / "large"), Failure);
}

TEST_F(RegularFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "dir");
  fs::create_symlink("fifo", dir.path() / "link-to-fifo");
  struct Row {
    const char* name;
    fs::path path;
  };
  const Row rows[] = {
      {"fifo without writer", dir.path() / "fifo"},
      {"link to fifo", dir.path() / "link-to-fifo"},
      {"directory", dir.path() / "dir"},
      {"character device", "/dev/zero"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // NotFoundError has its own handler ahead of Failure, so that a file wrongly reported as
    // missing cannot pass for the refusal expected here.
    try {
      read_small_regular_file(row.path);
      ADD_FAILURE() << "no failure";
    } catch (const NotFoundError&) {
      ADD_FAILURE() << "reported as missing";
    } catch (const Failure& failure) {
      // The message must name the path that was asked for, so for the link its own path and not
      // that of the FIFO.
      EXPECT_NE(std::string(failure.what()).find(row.path.string()), std::string::npos)
          << failure.what();
    }
  }
}

TEST_F(RegularFile, MissingFileIsNotFound) {
  const fs::path missing = dir.path() / "missing";
  try {
    read_small_regular_file(missing);
    ADD_FAILURE() << "no failure";
  } catch (const NotFoundError& failure) {
    EXPECT_EQ(std::string(failure.what()), missing_path_error(missing.string()).what());
  }
  fs::create_symlink("missing", dir.path() / "dangling");
  // The link exists but open follows it to a missing target, which counts as missing too.
  EXPECT_THROW(read_small_regular_file(dir.path() / "dangling"), NotFoundError);
}

TEST_F(RegularFile, PermittedReadDoesWithoutDirectoriesButNotFifos) {
  write(dir.path() / "file", "text");
  fs::create_directory(dir.path() / "dir");
  fs::create_symlink("dir", dir.path() / "link-to-dir");
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_small_regular_file_if_permitted(dir.path() / "file"), "text");
  // A directory opens without error for reading, so this answer comes from the file type check
  // after fstat.
  EXPECT_EQ(read_small_regular_file_if_permitted(dir.path() / "dir"), std::nullopt);
  EXPECT_EQ(read_small_regular_file_if_permitted(dir.path() / "link-to-dir"), std::nullopt);
  EXPECT_THROW(read_small_regular_file_if_permitted(dir.path() / "fifo"), Failure);
  // The device reports no useful size and never ends; its type is what refuses it.
  EXPECT_THROW(read_small_regular_file_if_permitted("/dev/zero"), Failure);
  EXPECT_THROW(read_small_regular_file_if_permitted(dir.path() / "missing"), NotFoundError);
  // Root may read a file whatever its mode, so the permission case can only be posed to other
  // users.
  if (geteuid() != 0) {
    fs::permissions(dir.path() / "file", fs::perms::none);
    EXPECT_EQ(read_small_regular_file_if_permitted(dir.path() / "file"), std::nullopt);
    EXPECT_THROW(read_small_regular_file(dir.path() / "file"), Failure);
  }
}

}  // namespace
}  // namespace vorlen
