#include "install/tar_stream.h"

#include <algorithm>

#include "core/archive_failures.h"
#include "core/errors.h"
#include "core/interrupt.h"

namespace vorlen {

namespace {

// Hands libarchive the next inflated block. No exception may cross the
// library's C frames, so one is kept and rethrown once libarchive returns.
la_ssize_t read_inflated(archive*, void* data, const void** buffer) {
  auto* stream = static_cast<TarStream*>(data);
  try {
    throw_if_interrupted();
    std::span<const std::uint8_t> piece = stream->read();
    if (!stream->stage.empty()) report_activity(stream->stage, stream->consumed(), stream->total);
    *buffer = piece.data();
    return static_cast<la_ssize_t>(piece.size());
  } catch (...) {
    stream->failure = std::current_exception();
    return ARCHIVE_FATAL;
  }
}

[[noreturn]] void raise_archive_error(const TarStream& stream) {
  if (stream.failure) std::rethrow_exception(stream.failure);
  const char* detail = archive_error_string(stream.reader.get());
  throw_unreadable_archive(stream.name, detail != nullptr ? detail : "unknown error");
}

}  // namespace

RecordedInflate::RecordedInflate(CompressedInput input, const std::string& name,
                                 SegmentRecorder& segment_recorder)
    : gzip(std::move(input), name), recorder(segment_recorder) {}

std::span<const std::uint8_t> RecordedInflate::read() {
  recorder.before_read(gzip);
  std::span<const std::uint8_t> piece = gzip.read();
  recorder.after_read(piece);
  return piece;
}

SharedSegment::SharedSegment(int fd, const std::string& name,
                             const std::vector<ArchiveSegment>& segments, std::size_t index,
                             std::uint64_t size, const Crew& writers, SharedProgress& progress)
    : segment(fd, name, segments, index),
      total(size),
      crew(writers),
      shared(progress),
      counted(segments[index].start ? segments[index].start->compressed_offset : 0) {}

std::span<const std::uint8_t> SharedSegment::read_continued() {
  return counting(&SegmentReader::read_continued);
}

std::span<const std::uint8_t> SharedSegment::read() { return counting(&SegmentReader::read); }

// The compressed bytes of a piece count once the piece has been written:
// when the next one is asked for, or at once for the end. So the sum
// reaches the archive's size when the writing is done, not when the last
// pieces have only been read.
std::span<const std::uint8_t> SharedSegment::counting(
    std::span<const std::uint8_t> (SegmentReader::*read)()) {
  crew.throw_if_stopped();
  const std::uint64_t now = segment.consumed();
  if (now > counted) shared.consumed += now - counted;
  counted = std::max(counted, now);
  std::span<const std::uint8_t> piece = (segment.*read)();
  if (piece.empty()) {
    const std::uint64_t end = segment.consumed();
    if (end > counted) shared.consumed += end - counted;
    counted = std::max(counted, end);
  }
  return piece;
}

std::uint64_t SharedSegment::consumed() const { return std::min(shared.consumed.load(), total); }

std::span<const std::uint8_t> TarStream::read() {
  return std::visit([](auto& from) { return from.read(); }, source);
}

std::uint64_t TarStream::consumed() const {
  return std::visit([](const auto& from) { return from.consumed(); }, source);
}

void check_read(int status, const TarStream& stream) {
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN) raise_archive_error(stream);
}

void TarStream::open() {
  if (reader) return;
  reader.reset(archive_read_new());
  if (!reader) throw_unreadable_archive(name, "out of memory");
  // The tar reader is chosen, not guessed: guessing tests the first header
  // more strictly than reading one header after another does, and a
  // segment's first header is any member's, so the verdict would depend on
  // where segments start. Setting the format needs it registered first.
  archive_read_support_format_tar(reader.get());
  if (archive_read_set_format(reader.get(), ARCHIVE_FORMAT_TAR) != ARCHIVE_OK) raise_archive_error(*this);
  if (archive_read_open(reader.get(), this, nullptr, read_inflated, nullptr) != ARCHIVE_OK)
    raise_archive_error(*this);
}

archive_entry* next_header(TarStream& stream) {
  throw_if_interrupted();
  stream.open();
  archive_entry* entry = nullptr;
  int status = archive_read_next_header(stream.reader.get(), &entry);
  if (status != ARCHIVE_EOF) {
    check_read(status, stream);
    return entry;
  }
  while (!stream.read().empty()) throw_if_interrupted();
  if (!stream.stage.empty()) report_activity(stream.stage, stream.consumed(), stream.total);
  return nullptr;
}

}  // namespace vorlen
