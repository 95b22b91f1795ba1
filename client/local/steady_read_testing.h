// Test-only: the switches that replace the kernel's answers to a read
// lease and to the question of which file system holds a file, so tests
// can pose a network file system's refusals or a file of another owner.
#pragma once

#include "core/posed_testing.h"

namespace vorlen {

// What take the read lease instead of fcntl(F_SETLEASE): 0, or -1 with errno.
using LeaseCall = int (*)(int fd);
// What tells the file system type (statfs's f_type) of an open file.
using FileSystemTypeCall = long (*)(int fd);

// Replace the calls; nullptr restores the kernel's.
void set_lease_call(LeaseCall call);
void set_file_system_type_call(FileSystemTypeCall call);

}  // namespace vorlen

namespace vorlen::testing {

using PosedLeaseCall = Posed<LeaseCall, set_lease_call>;
using PosedFileSystemType = Posed<FileSystemTypeCall, set_file_system_type_call>;

}  // namespace vorlen::testing
