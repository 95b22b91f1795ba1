#include "install/tar_stream.h"

#include <algorithm>

#include "core/activity.h"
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
  throw Failure("cannot read archive '" + stream.name +
                "': " + (detail != nullptr ? detail : "unknown error"));
}

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

std::span<const std::uint8_t> TarStream::read() {
  if (ahead) return ahead->read();
  if (segment) {
    crew->throw_if_stopped();
    std::span<const std::uint8_t> piece = segment->read();
    const std::uint64_t now = segment->consumed();
    if (now > counted) shared->consumed += now - counted;
    counted = std::max(counted, now);
    return piece;
  }
  if (recorder) recorder->before_read(*gzip);
  std::span<const std::uint8_t> piece = gzip->read();
  if (recorder) recorder->after_read(piece);
  return piece;
}

std::uint64_t TarStream::consumed() const {
  if (ahead) return ahead->consumed();
  if (segment) return std::min(shared->consumed.load(), total);
  return gzip->consumed();
}

void check_read(int status, const TarStream& stream) {
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN) raise_archive_error(stream);
}

TarStream::TarStream(const std::string& archive_name, std::uint64_t size, std::string_view stage_text)
    : name(archive_name), total(size), stage(stage_text) {}

void TarStream::open() {
  reader.reset(archive_read_new());
  if (!reader) throw Failure("cannot read archive '" + name + "': out of memory");
  archive_read_support_format_tar(reader.get());
  if (archive_read_open(reader.get(), this, nullptr, read_inflated, nullptr) != ARCHIVE_OK)
    raise_archive_error(*this);
}

archive_entry* next_header(TarStream& stream) {
  throw_if_interrupted();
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

Header header_of(archive_entry* entry) {
  Header header;
  header.name = text_or_empty(archive_entry_pathname(entry));
  if (const char* target = archive_entry_hardlink(entry)) {
    header.kind = MemberKind::hardlink;
    header.link = target;
  } else if (const char* link = archive_entry_symlink(entry)) {
    header.kind = MemberKind::symlink;
    header.link = link;
  } else if (archive_entry_filetype(entry) == AE_IFDIR) {
    header.kind = MemberKind::directory;
  } else if (archive_entry_filetype(entry) == AE_IFREG) {
    header.kind = MemberKind::regular;
  }  // FIFOs, devices, sockets: never created
  header.size = archive_entry_size(entry);
  return header;
}

}  // namespace vorlen
