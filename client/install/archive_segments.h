// Splitting the writing pass of an extraction into segments that threads
// write side by side. The check pass inflates every byte anyway: about
// every RESTART_INTERVAL bytes of tar it keeps where its inflater stood,
// and a segment starts there: just before a member's header, or inside the
// data of a file too large to wait for the next header. A segment's writer
// goes on from that saved state, so it inflates its own part of the data
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/gzip_reader.h"
#include "install/member_digest.h"

namespace vorlen {

// Bytes of tar between two segment starts, as long as the archive is small
// enough: each start costs up to 86 KiB of memory while the install runs.
inline constexpr std::uint64_t RESTART_INTERVAL = 32u << 20;
// The most segments one archive is split into; past it, neighbours are
// joined two by two and the interval doubles, so a 50 GB bottle keeps at
// most 11 MiB of saved states, and 16 threads still get 8 segments each.
inline constexpr std::size_t MAX_SEGMENTS = 128;

// The part of a file that a segment starting inside the file's data
// writes first: from `file_offset` to the end of the data or of the
// segment. The file itself is made by the segment holding its header.
struct ContinuedFile {
  std::uint64_t member = 0;       // the file's place among the members, from 1
  std::uint64_t file_offset = 0;  // of the segment's first byte, in the file
  std::uint64_t data_end = 0;     // tar offset where the file's data ends
  bool operator==(const ContinuedFile&) const = default;
};

// A run of members that one thread writes on its own.
struct ArchiveSegment {
  // Where inflating starts, at or a little before `tar_offset`; null for
  // the start of the data.
  std::shared_ptr<const InflatePosition> start;
  // Where the segment's bytes begin: its first member's header, or a byte
  // of the data of the file it continues.
  std::uint64_t tar_offset = 0;
  std::optional<ContinuedFile> continues;
  // The headers that begin in the segment, and the data bytes it holds.
  MemberDigest members;
  // The CRC-32 and count of the inflated bytes from `start` up to the next
  // segment's start; unset for the last segment, which the gzip trailer
  // checks.
  std::uint32_t crc = 0;
  std::uint64_t crc_length = 0;

  std::uint64_t output_offset() const { return start ? start->output_offset : 0; }
};

// Records segments while the check pass reads an archive through a
// GzipReader, called at each read and at each member's header.
class SegmentRecorder {
 public:
  SegmentRecorder();

  // Before each read from `gzip`: keeps where it stands when a new segment
  // is due.
  void before_read(const GzipReader& gzip);
  // After each read: the bytes it gave.
  void after_read(std::span<const std::uint8_t> piece);
  // A member's header begins at `tar_offset`: a new segment starts with it
  // when one is due and a position at or before it was kept.
  void at_member(std::uint64_t tar_offset);
  // The data of the member begun last lies at tar offsets [begin, end), and
  // no header comes before `end`. Positions are kept only from the read
  // that may reach the next header, not before every read of a large
  // member; when `splittable` (a plain file's data, written at its offset),
  // the header is far and the data had to be inflated (not stored), a
  // segment starts inside the data instead.
  void member_data(std::uint64_t begin, std::uint64_t end, bool splittable);
  // The digest of the current segment's members, for the member just begun.
  MemberDigest& digest() { return segments_.back().members; }
  // The tar reader handed out `length` bytes of the current member's data.
  void add_data(std::size_t length);
  // The digest of every member so far: the segments' digests joined.
  MemberDigest whole() const;
  // The segments, once the data has ended: none when there is only one.
  std::vector<ArchiveSegment> finish();

 private:
  // A saved position that may start the next segment, with the CRC of the
  // bytes before it (since the current segment's start) and after it.
  struct Candidate {
    std::shared_ptr<InflatePosition> position;
    std::uint32_t crc_before = 0;
    std::uint32_t crc_since = 0;
    bool held = false;
  };

  void start_segment(ArchiveSegment next, std::uint32_t crc_before, std::uint32_t crc_since);
  void end_member();
  bool inflating_pays(const GzipReader& gzip) const;
  void join_neighbours();

  std::uint64_t interval_;
  std::uint64_t due_at_;  // tar offset from which a new segment is due
  std::uint64_t members_ = 0;  // headers seen so far
  // The data of the member begun last: [data_begin_, next_header_floor_).
  std::uint64_t data_begin_ = 0;
  std::uint64_t next_header_floor_ = 0;
  bool splittable_ = false;
  std::uint64_t member_seen_ = 0;  // data bytes of that member handed out so far
  bool member_split_ = false;      // a segment starts inside that member's data
  // A split member's data was not handed out as its header declared (a
  // damaged archive the tar reader takes as it comes): no segments then.
  bool split_went_wrong_ = false;
  std::vector<ArchiveSegment> segments_;
  std::uint32_t crc_ = 0;  // of the bytes since the current segment's start
  Candidate candidates_[2];  // the older, then the newer
};

// The inflated bytes of one segment, up to the next segment's start or to
// the end of the data for the last segment: first the rest of the file it
// continues, if any, then its members from the first one's header.
// The bytes inflated before the next segment's start are checked against
// the CRC the check pass recorded, so a segment's bytes are proven as the
// gzip trailer proves a whole member's.
class SegmentReader {
 public:
  // Reads segment `index` of `segments` from the archive open at `fd`
  // (named `name` in failures).
  SegmentReader(int fd, const std::string& name, const std::vector<ArchiveSegment>& segments,
                std::size_t index);

  // The next piece of the file the segment continues, valid until the next
  // call; empty once that part is read (at once when there is none).
  std::span<const std::uint8_t> read_continued();
  // The next piece of the members, valid until the next call; empty at
  // the segment's end. The continued part is passed over if still unread.
  std::span<const std::uint8_t> read();
  // Compressed bytes taken from the file so far, from its start.
  std::uint64_t consumed() const { return gzip_.consumed(); }

 private:
  std::span<const std::uint8_t> read_until(std::uint64_t limit);

  std::string name_;
  GzipReader gzip_;
  std::uint64_t continued_end_;  // the continued file's part: up to here
  std::uint64_t begin_;  // the members' tar bytes: [begin_, end_)
  std::uint64_t end_;
  bool checking_;        // the bytes up to check_end_ are still to be proven
  std::uint64_t check_end_;
  std::uint32_t expected_crc_;
  std::uint32_t crc_ = 0;
};

}  // namespace vorlen
