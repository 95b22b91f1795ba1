// The Linux calls that not every system lets the program make: openat2
// needs Linux 5.6, renameat2's flags need a file system that has them, and
// container policies answer calls they do not know with EPERM (some with
// EACCES). Each caller keeps a fallback made of older calls.
#pragma once

namespace vorlen {

// Opens `path` below `dirfd` with `flags` by openat2, refusing every
// symbolic link on the way and any step out of `dirfd`; -1 and errno on failure.
int open_beneath(int dirfd, const char* path, int flags);

// renameat2(AT_FDCWD, `from`, AT_FDCWD, `to`, `flags`); -1 and errno on failure.
int rename_with_flags(const char* from, const char* to, unsigned flags);

// True when `errnum`, from one of the calls above, says the call itself is
// not available here rather than that it failed: the caller falls back.
bool call_refused(int errnum);

}  // namespace vorlen
