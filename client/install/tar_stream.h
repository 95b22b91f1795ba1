// Reading the members of gzip-compressed tar data: libarchive reads the tar
// format only, from bytes that one of our inflaters hands it, and every
// error is a Failure that names the archive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/activity.h"
#include "core/worker.h"
#include "install/archive_segments.h"
#include "core/gzip_reader.h"
#include "install/inflate_ahead.h"
#include "local/archive_reader.h"

namespace vorlen {

// The check pass's source: inflated on the reading thread, with the
// segment starts noted by `recorder` as the bytes go by.
struct RecordedInflate {
  RecordedInflate(CompressedInput input, const std::string& name, SegmentRecorder& recorder);
  std::span<const std::uint8_t> read();
  std::uint64_t consumed() const { return gzip.consumed(); }

  GzipReader gzip;
  SegmentRecorder& recorder;
};

// One segment of an archive among others that `crew` writes side by side:
// stops when the crew does, and adds the compressed bytes it reads to
// `shared`, whose sum (at most `total`) is its progress.
struct SharedSegment {
  SharedSegment(int fd, const std::string& name, const std::vector<ArchiveSegment>& segments,
                std::size_t index, std::uint64_t total, const Crew& crew, SharedProgress& shared);
  // The rest of the file the segment continues, before the members.
  std::span<const std::uint8_t> read_continued();
  std::span<const std::uint8_t> read();
  std::uint64_t consumed() const;

  SegmentReader segment;
  std::uint64_t total;
  const Crew& crew;
  SharedProgress& shared;
  std::uint64_t counted;  // of the segment's compressed bytes, those added to `shared`

 private:
  std::span<const std::uint8_t> counting(std::span<const std::uint8_t> (SegmentReader::*read)());
};

// Where a TarStream takes its inflated bytes: the check pass inflating
// here, a thread inflating a few blocks ahead (the writing pass of one
// stream), or one segment of several.
using TarSource = std::variant<RecordedInflate, InflateAhead, SharedSegment>;

// The tar stream inside gzip data, read by libarchive's tar reader (format
// only: the inflating is ours). Reports its progress in compressed bytes
// under `stage`, or not at all when `stage` is empty (the display belongs
// to the calling thread). Pinned in memory: libarchive holds its address.
// The reader opens at the first header asked for, so the source's bytes
// before it (a segment's part of a file begun earlier) can be taken first.
struct TarStream {
  // Reads from a source of type `Source` made of `args`.
  template <typename Source, typename... Args>
  TarStream(const std::string& archive_name, std::uint64_t size, std::string_view stage_text,
            std::in_place_type_t<Source> kind, Args&&... args)
      : name(archive_name), total(size), stage(stage_text), source(kind, std::forward<Args>(args)...) {}
  TarStream(const TarStream&) = delete;
  TarStream& operator=(const TarStream&) = delete;

  // The next inflated piece from the source; empty at its end.
  std::span<const std::uint8_t> read();
  // Compressed bytes read so far (by every segment writer, for a segment).
  std::uint64_t consumed() const;

  std::string name;
  std::uint64_t total = 0;
  std::string_view stage;
  std::exception_ptr failure;  // raised inside a callback, rethrown outside
  TarSource source;
  ArchiveReader reader;  // last: freed before the source it reads; null until opened

  // Opens the reader, unless it is open.
  void open();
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

}  // namespace vorlen
