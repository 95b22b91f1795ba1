// Reading a file that another program may be writing meanwhile: which
// files need a second look, and the reads and digests that give it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace vorlen {

// Files up to this size that might be changing are read whole into memory,
// again and again until two reads agree; larger ones are read a second
// time and compared by digest.
inline constexpr std::uint64_t STEADY_READ_LIMIT = 1048576;

// Whole reads of a changing small file before the packing gives up on it.
inline constexpr int STEADY_READ_TRIES = 10;

// The moment a read begins, on the clock file times are taken from.
timespec read_start_time();

// True when another process holds the open file `fd` open for writing or
// maps it shared and writable, which a read lease is refused for, or when
// the file is another owner's, whose lease is not ours to take; false
// where the file system gives no lease at all, or refuses every one (NFS,
// SMB, FUSE), which says nothing about writers here.
bool held_for_writing(int fd);

// True when the modification or change time in `st` is not older than a
// clock tick before `start`: a write during a read from `start` on need
// not move either (git's "racy" rule).
bool too_recent(const struct stat& st, const timespec& start);

// True when `fd` (whose fstat is `st`) might change while it is read from
// `start` on: held for writing, or too recent.
bool might_be_changing(int fd, const struct stat& st, const timespec& start);

// A read lease held on an open file for as long as it lives, so that a
// writer opening the file meanwhile shows: the cheap way to watch a short
// read. A writer that opens the file waits for the release.
class ReadLease {
 public:
  explicit ReadLease(int fd);
  ~ReadLease() noexcept;
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  // Another process held the file for writing when the lease was asked for.
  bool refused() const { return refused_; }
  // A writer opened the file since the lease was taken.
  bool broken() const;

 private:
  int fd_;
  bool held_ = false;
  bool refused_ = false;
};

// True when the content seen by `after` is not the one seen by `before`:
// another size or modification time.
bool content_changed(const struct stat& before, const struct stat& after);

// True when the content seen by `after` differs from `before` in a way
// appending cannot make: shorter, or another modification time at the
// same size. A longer file may only have grown; its earlier bytes tell.
bool changed_beyond_growth(const struct stat& before, const struct stat& after);

// Reads `fd` from offset 0 into `buffer` up to its end; returns the bytes
// read, or buffer.size() + 1 when the file holds more than fits. A short
// read once `expected` bytes are in is taken for the end. `shown` names
// the file in failures.
std::uint64_t read_whole(int fd, std::vector<char>& buffer, std::uint64_t expected,
                         const std::string& shown);

// A digest of bytes given piece by piece in order: two independent
// checksums and the length.
struct ContentDigest {
  std::uint32_t crc = 0;
  std::uint32_t adler = 1;
  std::uint64_t length = 0;

  void add(const void* data, std::size_t size);
  bool operator==(const ContentDigest&) const = default;
};

// The digest of `fd` read again from offset 0, through `buffer`, up to
// `length` bytes or its end if it ends before; `shown` names the file in
// failures.
ContentDigest digest_from_start(int fd, std::vector<char>& buffer, std::uint64_t length,
                                const std::string& shown);

// Opens for reading the file `path` names, when opening it without waiting
// met another holder's lease (a file server's delegation, another
// process's write lease): this open waits for the holder to let go, which
// the kernel bounds by its lease-break time (/proc/sys/fs/lease-break-time,
// 45 s unless set), then breaks the lease itself. The name is pinned and
// looked at first, and only a regular file is opened: a FIFO or device put
// there meanwhile could block an open for ever. Returns a descriptor to
// read, or for what is not a regular file one (O_PATH) that only tells
// what it is; -1 with errno when the name cannot be opened, EWOULDBLOCK
// where /proc is not there to reopen the pinned file by.
int open_when_lease_breaks(const std::string& path);

}  // namespace vorlen
