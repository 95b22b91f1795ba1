// Reading the members of gzip-compressed tar data: libarchive reads the tar
// format only, from bytes that one of our inflaters hands it, and every
// error is a Failure that names the archive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/worker.h"
#include "install/archive_segments.h"
#include "core/gzip_reader.h"
#include "install/inflate_ahead.h"
#include "install/tree_writer.h"
#include "local/archive_reader.h"

namespace vorlen {

// The progress text of the writing pass.
inline constexpr std::string_view EXTRACTING = "Extracting archive\u2026";

// Compressed bytes that the threads writing segments side by side have
// read, for the one that reports progress.
struct SharedProgress {
  std::atomic<std::uint64_t> consumed{0};
};

// The tar stream inside gzip data, read by libarchive's tar reader (format
// only: the inflating is ours). Reports its progress in compressed bytes
// under `stage`, or not at all when `stage` is empty (the display belongs
// to the calling thread). Pinned in memory: libarchive holds its address.
// The caller sets one source of inflated bytes, then opens it.
struct TarStream {
  TarStream(const std::string& name, std::uint64_t total, std::string_view stage);
  TarStream(const TarStream&) = delete;
  TarStream& operator=(const TarStream&) = delete;

  // Hands the source to libarchive; after it, members can be read.
  void open();
  // The next inflated piece from the source; empty at its end.
  std::span<const std::uint8_t> read();
  // Compressed bytes read so far (by every segment writer, for a segment).
  std::uint64_t consumed() const;

  // Inflated here (segment starts noted by `recorder`, when set), on a
  // thread of its own a few blocks ahead, or one segment of the archive
  // among others that `crew` writes.
  std::optional<GzipReader> gzip;
  SegmentRecorder* recorder = nullptr;
  std::optional<InflateAhead> ahead;
  std::optional<SegmentReader> segment;
  const Crew* crew = nullptr;
  SharedProgress* shared = nullptr;
  std::uint64_t counted = 0;  // of the segment's compressed bytes, those added to `shared`

  std::string name;
  std::uint64_t total = 0;
  std::string_view stage;
  std::exception_ptr failure;  // raised inside a callback, rethrown outside
  ArchiveReader reader;
};

// Raises the reader's failure unless `status` is OK or WARN (RETRY means a
// damaged archive).
void check_read(int status, const TarStream& stream);

// The next member's header, or nullptr after the last one. At the end the
// rest of the gzip data is read too, so its check value and length are
// verified and nothing unread follows.
archive_entry* next_header(TarStream& stream);

// Reads the current member's data, handing each block to `use`.
template <typename Use>
void read_data(TarStream& stream, Use use) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int status = archive_read_data_block(stream.reader.get(), &block, &size, &offset);
    if (status == ARCHIVE_EOF) return;
    check_read(status, stream);
    use(block, size, offset);
  }
}

// What the checks look at in a member's header.
struct Header {
  std::string name;
  MemberKind kind = MemberKind::other;
  std::string link;  // stored target of a symbolic or hard link
  std::int64_t size = 0;
};

// The member's header as the checks see it. Classified as tar does it: a
// hard-link name wins over a symbolic-link name, and either wins over the
// type.
Header header_of(archive_entry* entry);

}  // namespace vorlen
