#include "local/steady_read.h"
#include "local/steady_read_testing.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "core/errors.h"
#include "core/file_handle.h"
#include "core/interrupt.h"

namespace vorlen {

namespace {

// File times move in steps of the coarse clock: one kernel tick.
timespec clock_tick() {
  timespec tick{};
  if (clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0 || (tick.tv_sec == 0 && tick.tv_nsec == 0))
    tick = {0, 10000000};  // no answer: 10 ms, longer than any tick Linux uses
  return tick;
}

bool not_older(const timespec& time, const timespec& limit) {
  return time.tv_sec > limit.tv_sec || (time.tv_sec == limit.tv_sec && time.tv_nsec >= limit.tv_nsec);
}

int fcntl_read_lease(int fd) { return fcntl(fd, F_SETLEASE, F_RDLCK); }

long statfs_type(int fd) {
  struct statfs info {};
  return fstatfs(fd, &info) == 0 ? static_cast<long>(info.f_type) : 0;
}

LeaseCall& lease_call() {
  static LeaseCall call = fcntl_read_lease;
  return call;
}

FileSystemTypeCall& file_system_type() {
  static FileSystemTypeCall call = statfs_type;
  return call;
}

// File systems whose kernel side refuses every read lease (EAGAIN) whatever
// local processes do: the lease would tell a writer on another machine, so
// it is never granted, and the refusal says nothing about this one.
bool leases_say_nothing(int fd) {
  switch (static_cast<unsigned long>(file_system_type()(fd))) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// Asks for a read lease on `fd`: held; refused (another process holds the
// file for writing, or the lease is not ours to take, so a writer cannot
// be ruled out); or none to be had.
enum class LeaseAnswer { held, refused, none };

LeaseAnswer take_read_lease(int fd) {
  // A writer that opens the file while the lease is held breaks it, which
  // is signalled with SIGURG: nothing here handles it and its default is
  // to be ignored (SIGIO's would end the process).
  if (fcntl(fd, F_SETSIG, SIGURG) != 0) return LeaseAnswer::none;
  if (lease_call()(fd) == 0) return LeaseAnswer::held;
  switch (errno) {
    case EAGAIN:
      // Open for writing elsewhere; on a network or FUSE file system, the
      // answer to every lease, which leaves the time rule to decide.
      return leases_say_nothing(fd) ? LeaseAnswer::none : LeaseAnswer::refused;
    case EACCES:
      // A file of another owner, without CAP_LEASE: nothing would show its
      // writers, and the time rule misses writes through a shared mapping.
      return LeaseAnswer::refused;
    default:
      // EINVAL: a file system without leases; the time rule decides.
      return LeaseAnswer::none;
  }
}

void release_read_lease(int fd) {
  if (fcntl(fd, F_SETLEASE, F_UNLCK) != 0) {
    // Nothing to do: the lease ends with the descriptor anyway.
  }
}

}  // namespace

// Declared only beside the tests: the program always asks the kernel.
void set_lease_call(LeaseCall call) { lease_call() = call != nullptr ? call : fcntl_read_lease; }

void set_file_system_type_call(FileSystemTypeCall call) {
  file_system_type() = call != nullptr ? call : statfs_type;
}

timespec read_start_time() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

bool held_for_writing(int fd) {
  const LeaseAnswer answer = take_read_lease(fd);
  if (answer == LeaseAnswer::held) release_read_lease(fd);
  return answer == LeaseAnswer::refused;
}

bool too_recent(const struct stat& st, const timespec& start) {
  const timespec tick = clock_tick();
  timespec limit{start.tv_sec - tick.tv_sec, start.tv_nsec - tick.tv_nsec};
  if (limit.tv_nsec < 0) {
    limit.tv_nsec += 1000000000;
    --limit.tv_sec;
  }
  return not_older(st.st_mtim, limit) || not_older(st.st_ctim, limit);
}

bool might_be_changing(int fd, const struct stat& st, const timespec& start) {
  return too_recent(st, start) || held_for_writing(fd);
}

ReadLease::ReadLease(int fd) : fd_(fd) {
  const LeaseAnswer answer = take_read_lease(fd);
  held_ = answer == LeaseAnswer::held;
  refused_ = answer == LeaseAnswer::refused;
}

ReadLease::~ReadLease() noexcept {
  if (held_) release_read_lease(fd_);
}

bool ReadLease::broken() const {
  // A lease being broken reads as the type it is broken to.
  return held_ && fcntl(fd_, F_GETLEASE) != F_RDLCK;
}

bool content_changed(const struct stat& before, const struct stat& after) {
  return after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
         after.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
}

bool changed_beyond_growth(const struct stat& before, const struct stat& after) {
  return after.st_size < before.st_size || (after.st_size == before.st_size && content_changed(before, after));
}

std::uint64_t read_whole(int fd, std::vector<char>& buffer, std::uint64_t expected,
                         const std::string& shown) {
  std::uint64_t length = 0;
  for (;;) {
    throw_if_interrupted();
    char* at = buffer.data() + length;
    std::size_t room = buffer.size() - static_cast<std::size_t>(length);
    char probe = 0;
    // A full buffer: one more byte tells a file that fits exactly from a
    // longer one.
    if (room == 0) {
      at = &probe;
      room = 1;
    }
    const ssize_t got = pread(fd, at, room, static_cast<off_t>(length));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_path_error("cannot read", shown, errno);
    }
    if (got == 0) return length;
    length += static_cast<std::uint64_t>(got);
    if (length > buffer.size() || (length >= expected && static_cast<std::size_t>(got) < room))
      return length;
  }
}

void ContentDigest::add(const void* data, std::size_t size) {
  crc = libdeflate_crc32(crc, data, size);
  adler = libdeflate_adler32(adler, data, size);
  length += size;
}

ContentDigest digest_from_start(int fd, std::vector<char>& buffer, std::uint64_t length,
                                const std::string& shown) {
  ContentDigest digest;
  while (digest.length < length) {
    throw_if_interrupted();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - digest.length));
    const ssize_t got = pread(fd, buffer.data(), want, static_cast<off_t>(digest.length));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_path_error("cannot read", shown, errno);
    }
    if (got == 0) return digest;
    digest.add(buffer.data(), static_cast<std::size_t>(got));
  }
  return digest;
}

int open_when_lease_breaks(const std::string& path) {
  // An O_PATH open breaks no lease and never blocks.
  FileHandle pinned(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (pinned.get() < 0) return -1;
  struct stat st {};
  if (fstat(pinned.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) return pinned.release();
  // Opened again through the pin: the file looked at, whatever the name
  // holds by now.
  const std::string again = "/proc/self/fd/" + std::to_string(pinned.get());
  for (;;) {
    const int fd = open(again.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == ENOENT) errno = EWOULDBLOCK;
    if (errno != EINTR) return -1;
    throw_if_interrupted();
  }
}

}  // namespace vorlen
