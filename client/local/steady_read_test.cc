#include "local/steady_read.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "core/file_handle.h"
#include "core/scoped_temp.h"
#include "local/steady_read_testing.h"

namespace vorlen {
namespace {

// The answer every lease request gets while a row runs, and the file
// system the file seems to lie on.
int posed_lease_errno = 0;
long posed_type = 0;

int posed_lease(int) {
  if (posed_lease_errno == 0) return 0;
  errno = posed_lease_errno;
  return -1;
}

long posed_file_system(int) { return posed_type; }

// Whether a refused or withheld lease sends a file the careful way (read
// again and compared): only where the refusal can mean a writer here.
TEST(HeldForWriting, ReadsALeaseRefusalByWhatTheFileSystemMeansByIt) {
  struct Row {
    const char* name;
    int lease_errno;
    long type;
    bool held;
  };
  const Row rows[] = {
      {"a local writer: the lease is refused", EAGAIN, EXT4_SUPER_MAGIC, true},
      {"NFS refuses every lease", EAGAIN, NFS_SUPER_MAGIC, false},
      {"SMB refuses every lease", EAGAIN, static_cast<long>(SMB2_SUPER_MAGIC), false},
      {"CIFS refuses every lease", EAGAIN, static_cast<long>(CIFS_SUPER_MAGIC), false},
      {"FUSE refuses every lease", EAGAIN, FUSE_SUPER_MAGIC, false},
      {"another owner's file: no lease to watch it by", EACCES, EXT4_SUPER_MAGIC, true},
      {"another owner's file on NFS", EACCES, NFS_SUPER_MAGIC, true},
      {"a file system without leases", EINVAL, EXT4_SUPER_MAGIC, false},
      {"the lease granted", 0, EXT4_SUPER_MAGIC, false},
  };
  TempDir dir("steady-read-test-");
  const std::filesystem::path path = dir.path() / "file";
  std::ofstream(path) << "content";
  const FileHandle file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  testing::PosedLeaseCall lease{posed_lease};
  testing::PosedFileSystemType type{posed_file_system};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    posed_lease_errno = row.lease_errno;
    posed_type = row.type;
    EXPECT_EQ(held_for_writing(file.get()), row.held);
  }
}

// The kernel's own answer: a file this process writes to is held for
// writing; once it is closed, it is not.
TEST(HeldForWriting, SeesAWriterOfThisProcess) {
  TempDir dir("steady-read-test-");
  const std::filesystem::path path = dir.path() / "file";
  std::ofstream(path) << "content";
  const FileHandle reader(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  {
    const FileHandle writer(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(writer.get(), 0);
    EXPECT_TRUE(held_for_writing(reader.get()));
  }
  EXPECT_FALSE(held_for_writing(reader.get()));
}

}  // namespace
}  // namespace vorlen
