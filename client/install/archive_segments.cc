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

void SegmentRecorder::member_data(std::uint64_t begin, std::uint64_t end, bool splittable) {
  data_begin_ = begin;
  next_header_floor_ = end;
  splittable_ = splittable;
}

void SegmentRecorder::before_read(const GzipReader& gzip) {
  const std::uint64_t at = gzip.produced();
  if (at < due_at_) return;
  // Inside a file whose data goes on for a good part of an interval: the
  // segment starts here rather than wait for the next header, so restart
  // points follow the interval whatever the members' sizes. The tar reader
  // asks for this read once it has handed out every byte before it.
  // Only where the reader has handed out every byte before this one, so
  // the data before and after the start count in their own segments.
  if (splittable_ && at > data_begin_ && at < next_header_floor_ &&
      next_header_floor_ - at >= interval_ / 4 && member_seen_ == at - data_begin_ &&
      inflating_pays(gzip)) {
    member_split_ = true;
    ++positions_kept_for_testing;
    auto position = std::make_shared<InflatePosition>();
    gzip.save_position(*position);
    ArchiveSegment next;
    next.start = std::move(position);
    next.tar_offset = at;
    next.continues = ContinuedFile{members_, at - data_begin_, next_header_floor_};
    start_segment(std::move(next), crc_, 0);
    return;
  }
  // A read that cannot reach the next header needs no position kept: a
  // later read, nearer to the header, keeps one.
  if (at + MOST_PER_READ < next_header_floor_) return;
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

// Whether the current segment's bytes so far came out of fewer compressed
// bytes, by a 32nd at least. Where deflate stored them as they were,
// inflating is a copy, and a file's parts gain nothing from more threads:
// the file system lets one write into a file at a time (ext4 holds the
// inode's lock over the copy), so the others only wait for it.
bool SegmentRecorder::inflating_pays(const GzipReader& gzip) const {
  const ArchiveSegment& current = segments_.back();
  const std::uint64_t out = gzip.produced() - current.output_offset();
  const std::uint64_t in = gzip.consumed() - (current.start ? current.start->compressed_offset : 0);
  return out >= in + in / 32;
}

void SegmentRecorder::add_data(std::size_t length) {
  digest().add_data(length);
  member_seen_ += length;
}

// The member begun last has ended: a file split between segments must have
// come out whole, in one run of data where its header put it.
void SegmentRecorder::end_member() {
  if (member_split_ && member_seen_ != next_header_floor_ - data_begin_) split_went_wrong_ = true;
  splittable_ = false;
  next_header_floor_ = 0;
  member_seen_ = 0;
  member_split_ = false;
}

void SegmentRecorder::at_member(std::uint64_t tar_offset) {
  end_member();
  ++members_;
  if (tar_offset < due_at_) return;
  // The newest position at or before the header: the tar reader may have
  // asked for the next piece before it read this header in full.
  Candidate* chosen = nullptr;
  for (Candidate& candidate : candidates_) {
    if (candidate.held && candidate.position->output_offset <= tar_offset) chosen = &candidate;
  }
  if (chosen == nullptr) return;
  ArchiveSegment next;
  next.start = std::move(chosen->position);
  next.tar_offset = tar_offset;
  start_segment(std::move(next), chosen->crc_before, chosen->crc_since);
}

// Ends the current segment where `next` starts: `crc_before` is the CRC of
// the current segment's bytes up to there, `crc_since` that of the bytes
// inflated since.
void SegmentRecorder::start_segment(ArchiveSegment next, std::uint32_t crc_before,
                                    std::uint32_t crc_since) {
  ArchiveSegment& current = segments_.back();
  current.crc = crc_before;
  current.crc_length = next.output_offset() - current.output_offset();
  crc_ = crc_since;
  for (Candidate& candidate : candidates_) candidate.held = false;
  due_at_ = next.tar_offset + interval_;
  segments_.push_back(std::move(next));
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
  end_member();
  if (segments_.size() < 2 || split_went_wrong_) return {};
  return std::move(segments_);
}

// ---- Reading one segment ---------------------------------------------------

namespace {

// Where inflating a segment starts: the saved position, or the first byte.
const InflatePosition& start_of(const ArchiveSegment& segment) {
  static const InflatePosition start_of_data;
  return segment.start ? *segment.start : start_of_data;
}

// Where the first header after a file's data lies: tar pads data to whole
// blocks.
std::uint64_t header_after(const ContinuedFile& file) {
  constexpr std::uint64_t TAR_BLOCK = 512;
  return (file.data_end + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
}

}  // namespace

SegmentReader::SegmentReader(int fd, const std::string& name,
                             const std::vector<ArchiveSegment>& segments, std::size_t index)
    : name_(name),
      gzip_(read_compressed_file_at(fd, name, start_of(segments[index]).compressed_offset), name,
            start_of(segments[index])),
      continued_end_(segments[index].continues ? segments[index].continues->data_end
                                               : segments[index].tar_offset),
      begin_(segments[index].continues ? header_after(*segments[index].continues)
                                       : segments[index].tar_offset),
      end_(index + 1 < segments.size() ? segments[index + 1].tar_offset : UINT64_MAX),
      checking_(index + 1 < segments.size()),
      check_end_(checking_ ? segments[index + 1].output_offset() : 0),
      expected_crc_(segments[index].crc) {}

std::span<const std::uint8_t> SegmentReader::read_continued() {
  return read_until(std::min(continued_end_, end_));
}

std::span<const std::uint8_t> SegmentReader::read() {
  for (;;) {
    std::span<const std::uint8_t> piece = read_until(end_);
    if (piece.empty()) return piece;
    const std::uint64_t at = gzip_.produced() - piece.size();
    if (at + piece.size() <= begin_) continue;  // before the first member
    if (at < begin_) piece = piece.subspan(static_cast<std::size_t>(begin_ - at));
    return piece;
  }
}

// The next piece of the bytes before `limit`, proven as it goes; empty at
// the limit.
std::span<const std::uint8_t> SegmentReader::read_until(std::uint64_t limit) {
  const std::uint64_t at = gzip_.produced();
  if (at >= limit) return {};
  // A piece ends where the proven bytes end, and where the segment does.
  std::uint64_t most = limit - at;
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
      if (crc_ != expected_crc_) throw_unreadable_archive(name_, CHECK_VALUE_MISMATCH);
      checking_ = false;
    }
  }
  return piece;
}

}  // namespace vorlen
