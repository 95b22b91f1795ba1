#include "core/data_copy.h"
#include "core/data_copy_testing.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/defaults.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/newer_calls.h"
#include "core/write_all.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

std::atomic<int> copy_file_range_refusal{0};
std::atomic<int> sendfile_refusal{0};

// The most one kernel call is asked to copy: a shared extent or a copy in
// the kernel takes little time per call, and pieces of this size still let
// the progress move and a stop be noticed.
constexpr std::size_t KERNEL_PIECE = 8u << 20;

// Writeback of a file's data is started every WRITEBACK_STEP bytes copied,
// and for the rest of it at its end when that is WRITEBACK_TAIL or more, as
// the tree writer does: the flush after the copy then finds little left.
constexpr std::uint64_t WRITEBACK_STEP = 8u << 20;
constexpr std::uint64_t WRITEBACK_TAIL = 64u << 10;

// The ways in the order they are tried.
enum class Way { copy_file_range, sendfile, read_write };

// The kernel or a policy will not make the call for these two files: a
// pair of file systems it cannot copy between (EXDEV, which every pair of
// different file systems gets since Linux 5.19), or a call it does not
// have or does not allow.
bool refused(int errnum) { return call_refused(errnum) || errnum == EXDEV || errnum == EOPNOTSUPP; }

// Errors only the file written to can give.
bool write_side(int errnum) { return errnum == ENOSPC || errnum == EDQUOT || errnum == EFBIG; }

// One file's copy under way.
struct FileCopy {
  int in;
  int out;
  const fs::path& from;
  const fs::path& to;
  CopyWays& ways;
  const CopyAdvanced& advanced;
  std::uint64_t writeback_from = 0;
  std::vector<char> buffer;  // for read and write, made when first needed
};

// Only a hint: the kernel may do less, and nothing depends on it.
void start_writeback(FileCopy& copy, std::uint64_t end) {
  ::sync_file_range(copy.out, static_cast<off_t>(copy.writeback_from),
                    static_cast<off_t>(end - copy.writeback_from), SYNC_FILE_RANGE_WRITE);
  copy.writeback_from = end;
}

Way first_way(const CopyWays& ways) {
  if (ways.copy_file_range.load(std::memory_order_relaxed)) return Way::copy_file_range;
  if (ways.sendfile.load(std::memory_order_relaxed)) return Way::sendfile;
  return Way::read_write;
}

// The way after `way` that the copy may still use.
Way next_way(Way way, const CopyWays& ways) {
  if (way == Way::copy_file_range && ways.sendfile.load(std::memory_order_relaxed)) return Way::sendfile;
  return Way::read_write;
}

// One kernel call copying up to `length` bytes at `offset` of `in` to the
// same offset of `out`: the bytes copied, 0 at the end of `in`, or -1 and
// errno.
ssize_t copy_in_kernel(Way way, const FileCopy& copy, off_t offset, std::size_t length) {
  if (way == Way::copy_file_range) {
    if (const int refusal = copy_file_range_refusal.load()) {
      errno = refusal;
      return -1;
    }
    loff_t in_offset = offset;
    loff_t out_offset = offset;
    return ::copy_file_range(copy.in, &in_offset, copy.out, &out_offset, length, 0);
  }
  if (const int refusal = sendfile_refusal.load()) {
    errno = refusal;
    return -1;
  }
  // sendfile writes at the file position of `out`.
  if (::lseek(copy.out, offset, SEEK_SET) < 0) throw_path_error("cannot write", copy.to, errno);
  off_t in_offset = offset;
  return ::sendfile(copy.out, copy.in, &in_offset, length);
}

// Reads up to one buffer at `offset` and writes it at the same offset:
// the bytes copied, 0 at the end of `in`.
std::size_t copy_through_buffer(FileCopy& copy, off_t offset, std::size_t length) {
  if (copy.buffer.empty()) copy.buffer.resize(CHUNK_SIZE);
  const std::size_t want = std::min(length, copy.buffer.size());
  for (;;) {
    const ssize_t got = ::pread(copy.in, copy.buffer.data(), want, offset);
    if (got < 0 && errno == EINTR) {
      throw_if_interrupted();
      continue;
    }
    if (got < 0) throw_path_error("cannot read", copy.from, errno);
    if (int error = write_all(copy.out, copy.buffer.data(), static_cast<std::size_t>(got),
                              static_cast<std::uint64_t>(offset));
        error != 0)
      throw_path_error("cannot write", copy.to, error);
    return static_cast<std::size_t>(got);
  }
}

// Copies the region of data [`offset`, `end`) at the same place in the
// copy; returns where the original ended, `end` unless it ended early.
off_t copy_region(FileCopy& copy, off_t offset, off_t end) {
  Way way = first_way(copy.ways);
  while (offset < end) {
    const std::size_t piece = way == Way::read_write ? CHUNK_SIZE : KERNEL_PIECE;
    const std::size_t length =
        static_cast<std::size_t>(std::min<off_t>(end - offset, static_cast<off_t>(piece)));
    std::size_t done = 0;
    if (way == Way::read_write) {
      done = copy_through_buffer(copy, offset, length);
      if (done == 0) return offset;  // the file ended early
    } else {
      const ssize_t copied = copy_in_kernel(way, copy, offset, length);
      if (copied < 0) {
        const int error = errno;
        if (error == EINTR) {
          throw_if_interrupted();
          continue;
        }
        if (write_side(error)) throw_path_error("cannot write", copy.to, error);
        if (refused(error)) {
          (way == Way::copy_file_range ? copy.ways.copy_file_range : copy.ways.sendfile).store(false);
        }
        // A refusal, or a failure that does not say which file it concerns:
        // the next way meets the latter again and names the right file.
        way = next_way(way, copy.ways);
        continue;
      }
      if (copied == 0) {
        // The original seems to end here; reading it makes sure.
        way = next_way(way, copy.ways);
        continue;
      }
      done = static_cast<std::size_t>(copied);
    }
    offset += static_cast<off_t>(done);
    copy.advanced(done);
    if (static_cast<std::uint64_t>(offset) - copy.writeback_from >= WRITEBACK_STEP)
      start_writeback(copy, static_cast<std::uint64_t>(offset));
  }
  return offset;
}

}  // namespace

void copy_file_data(int in, int out, std::uint64_t size, const fs::path& from, const fs::path& to,
                    CopyWays& ways, const CopyAdvanced& advanced) {
  FileCopy copy{in, out, from, to, ways, advanced, 0, {}};
  const off_t end = static_cast<off_t>(size);
  off_t offset = 0;
  off_t written = 0;  // the end of the last data copied: the copy's size so far
  while (offset < end) {
    off_t data = ::lseek(in, offset, SEEK_DATA);
    off_t hole = end;
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      // A file system that cannot tell: everything is data.
      if (errno != EINVAL && errno != EOPNOTSUPP) throw_path_error("cannot read", from, errno);
      data = offset;
    } else {
      hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0) throw_path_error("cannot read", from, errno);
    }
    // A file that grew since it was measured is copied up to its old size.
    data = std::min(data, end);
    hole = std::min(hole, end);
    if (data > offset) advanced(static_cast<std::uint64_t>(data - offset));
    offset = data;
    if (offset == end) break;
    offset = copy_region(copy, offset, hole);
    written = offset;
    if (offset < hole) break;  // the file ended early
  }
  if (offset < end) advanced(static_cast<std::uint64_t>(end - offset));
  if (static_cast<std::uint64_t>(offset) - copy.writeback_from >= WRITEBACK_TAIL)
    start_writeback(copy, static_cast<std::uint64_t>(offset));
  // A last hole is no region of data: the size says it. A file that ends
  // in data has its size already, and most files do: the call is saved.
  if (written < end && ::ftruncate(out, end) != 0) throw_path_error("cannot write", to, errno);
}

// Declared only beside the tests: the program itself never refuses a call.
void refuse_kernel_copy_for_testing(KernelCopy call, int errnum) {
  (call == KernelCopy::copy_file_range ? copy_file_range_refusal : sendfile_refusal).store(errnum);
}

}  // namespace vorlen
