#include "install/archive_segments.h"

#include <isa-l/crc.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/archive_failures.h"
#include "core/errors.h"
#include "install/archive_segments_testing.h"

namespace vorlen {

namespace {

std::atomic<std::uint64_t> interval_for_testing{0};
std::atomic<std::uint64_t> positions_kept_for_testing{0};

std::uint32_t crc_of(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  return crc32_gzip_refl(crc, bytes.data(), bytes.size());
}

}  // namespace

void set_restart_interval(std::uint64_t bytes) { interval_for_testing = bytes; }

std::uint64_t testing::positions_kept() { return positions_kept_for_testing; }

// ---- Recording -------------------------------------------------------------

SegmentRecorder::SegmentRecorder() {
  const std::uint64_t posed = interval_for_testing;
  interval_ = posed != 0 ? posed : RESTART_INTERVAL;
  due_at_ = interval_;
  segments_.emplace_back();
}

void SegmentRecorder::before_read(const GzipReader& gzip) {
  if (gzip.produced() < due_at_) return;
  // A read that cannot reach the next header needs no position kept: a
  // later read, nearer to the header, keeps one.
  if (gzip.produced() + MOST_PER_READ < next_header_floor_) return;
  ++positions_kept_for_testing;
  std::swap(candidates_[0], candidates_[1]);
  Candidate& newer = candidates_[1];
  if (!newer.position) newer.position = std::make_shared<InflatePosition>();
  gzip.save_position(*newer.position);
  newer.crc_before = crc_;
  newer.crc_since = 0;
  newer.held = true;
}

void SegmentRecorder::after_read(std::span<const std::uint8_t> piece) {
  crc_ = crc_of(crc_, piece);
  for (Candidate& candidate : candidates_) {
    if (candidate.held) candidate.crc_since = crc_of(candidate.crc_since, piece);
  }
}

void SegmentRecorder::at_member(std::uint64_t tar_offset) {
  if (tar_offset < due_at_) return;
  // The newest position at or before the header: the tar reader may have
  // asked for the next piece before it read this header in full.
  Candidate* chosen = nullptr;
  for (Candidate& candidate : candidates_) {
    if (candidate.held && candidate.position->output_offset <= tar_offset) chosen = &candidate;
  }
  if (chosen == nullptr) return;
  ArchiveSegment& current = segments_.back();
  current.crc = chosen->crc_before;
  current.crc_length = chosen->position->output_offset - current.output_offset();
  ArchiveSegment next;
  next.start = std::move(chosen->position);
  next.tar_offset = tar_offset;
  crc_ = chosen->crc_since;
  for (Candidate& candidate : candidates_) candidate.held = false;
  segments_.push_back(std::move(next));
  due_at_ = tar_offset + interval_;
  if (segments_.size() > MAX_SEGMENTS) join_neighbours();
}

// Joins the finished segments two by two (the current one stays as it is,
// its CRC still growing) and doubles the interval.
void SegmentRecorder::join_neighbours() {
  const std::size_t finished = segments_.size() - 1;
  std::vector<ArchiveSegment> joined;
  joined.reserve(finished / 2 + 2);
  for (std::size_t i = 0; i < finished; i += 2) {
    ArchiveSegment segment = std::move(segments_[i]);
    if (i + 1 < finished) {
      const ArchiveSegment& second = segments_[i + 1];
      segment.members = segment.members.then(second.members);
      segment.crc = static_cast<std::uint32_t>(
          crc32_combine(segment.crc, second.crc, static_cast<z_off_t>(second.crc_length)));
      segment.crc_length += second.crc_length;
    }
    joined.push_back(std::move(segment));
  }
  joined.push_back(std::move(segments_.back()));
  segments_ = std::move(joined);
  interval_ *= 2;
  due_at_ = segments_.back().tar_offset + interval_;
}

MemberDigest SegmentRecorder::whole() const {
  MemberDigest joined;
  for (const ArchiveSegment& segment : segments_) joined = joined.then(segment.members);
  return joined;
}

std::vector<ArchiveSegment> SegmentRecorder::finish() {
  if (segments_.size() < 2) return {};
  return std::move(segments_);
}

// ---- Reading one segment ---------------------------------------------------

namespace {

// Where inflating a segment starts: the saved position, or the first byte.
const InflatePosition& start_of(const ArchiveSegment& segment) {
  static const InflatePosition start_of_data;
  return segment.start ? *segment.start : start_of_data;
}

}  // namespace

SegmentReader::SegmentReader(int fd, const std::string& name,
                             const std::vector<ArchiveSegment>& segments, std::size_t index)
    : name_(name),
      gzip_(read_compressed_file_at(fd, name, start_of(segments[index]).compressed_offset), name,
            start_of(segments[index])),
      begin_(segments[index].tar_offset),
      end_(index + 1 < segments.size() ? segments[index + 1].tar_offset : UINT64_MAX),
      checking_(index + 1 < segments.size()),
      check_end_(checking_ ? segments[index + 1].output_offset() : 0),
      expected_crc_(segments[index].crc) {}

std::span<const std::uint8_t> SegmentReader::read() {
  for (;;) {
    const std::uint64_t at = gzip_.produced();
    if (at >= end_) return {};
    // A piece ends where the proven bytes end, and where the segment does.
    std::uint64_t most = end_ - at;
    if (checking_) most = std::min(most, check_end_ - at);
    std::span<const std::uint8_t> piece =
        gzip_.read(static_cast<std::size_t>(std::min<std::uint64_t>(most, SIZE_MAX)));
    if (piece.empty()) {
      if (end_ == UINT64_MAX) return {};
      throw Failure(changed_text(name_));
    }
    if (checking_) {
      crc_ = crc_of(crc_, piece);
      if (gzip_.produced() == check_end_) {
        if (crc_ != expected_crc_)
          throw_unreadable_archive(name_, CHECK_VALUE_MISMATCH);
        checking_ = false;
      }
    }
    if (at + piece.size() <= begin_) continue;  // before the first member
    if (at < begin_) piece = piece.subspan(static_cast<std::size_t>(begin_ - at));
    return piece;
  }
}

}  // namespace vorlen
