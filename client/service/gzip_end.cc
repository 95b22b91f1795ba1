#include "service/gzip_end.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/errors.h"
#include "core/file_handle.h"

namespace vorlen {

namespace {

// Every gzip member begins with these two bytes and the one method gzip
// defines (deflate); other bytes are not gzip data.
constexpr char GZIP_MAGIC[3] = {'\x1f', '\x8b', '\x08'};

// Reads gzip data to its end; raises Failure unless it ends where a member
// ends (or is damaged on the way there).
void read_to_the_end(CompressedInput input, const std::string& name) {
  GzipReader reader(std::move(input), name);
  while (!reader.read().empty()) {
  }
}

[[noreturn]] void fail_at(std::uint64_t received, const Failure& failure) {
  throw ConnectionLost("the download ended after " + std::to_string(received) +
                       " bytes, which is not where its gzip data ends (" + failure.what() + ")");
}

}  // namespace

GzipEndWatch::GzipEndWatch(std::filesystem::path file, std::string name)
    : file_(std::move(file)), name_(std::move(name)) {}

GzipEndWatch::~GzipEndWatch() = default;

void GzipEndWatch::start_reading(std::span<const std::uint8_t> first) {
  feed_ = std::make_unique<ByteFeed>(
      [name = name_](CompressedInput input) { read_to_the_end(std::move(input), name); });
  if (!first.empty()) feed_->feed(first);
}

void GzipEndWatch::take(std::span<const std::uint8_t> bytes) {
  taken_ += bytes.size();
  if (decided_) {
    if (!gzip_) return;
    // Damaged data ends the download at once: its end cannot be proven.
    try {
      feed_->feed(bytes);
    } catch (const Interrupted&) {
      throw;
    } catch (const Failure& failure) {
      fail_at(taken_, failure);
    }
    return;
  }
  start_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (start_.size() < sizeof GZIP_MAGIC) return;
  decided_ = true;
  gzip_ = std::memcmp(start_.data(), GZIP_MAGIC, sizeof GZIP_MAGIC) == 0;
  if (gzip_) start_reading({reinterpret_cast<const std::uint8_t*>(start_.data()), start_.size()});
  start_.clear();
}

void GzipEndWatch::finish() {
  // A body that ended within the magic bytes began as gzip data as far as
  // it went, and no member ends there: the reader says where it broke off.
  const bool cut_in_magic = !decided_ && !start_.empty() &&
                            std::memcmp(start_.data(), GZIP_MAGIC, start_.size()) == 0;
  if (!gzip_ && !cut_in_magic) return;
  try {
    if (cut_in_magic) {
      decided_ = true;
      gzip_ = true;
      start_reading({reinterpret_cast<const std::uint8_t*>(start_.data()), start_.size()});
      start_.clear();
    }
    if (feed_->started()) {
      feed_->finish(nullptr);
      return;
    }
    // Without a thread of its own the watch reads the finished file, when
    // it is one (a pipe the user named cannot be read back).
    FileHandle file(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw_path_error("cannot read", name_, errno);
    struct stat st {};
    if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    read_to_the_end(read_compressed_file(file.get(), name_), name_);
  } catch (const Interrupted&) {
    throw;
  } catch (const Failure& failure) {
    fail_at(taken_, failure);
  }
}

}  // namespace vorlen
