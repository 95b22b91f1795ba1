#include "install/segment_write.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/activity.h"
#include "core/archive_failures.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/worker.h"
#include "install/checked_write.h"
#include "install/member_checks.h"
#include "install/segment_write_testing.h"
#include "install/tar_stream.h"
#include "install/tree_writer.h"

namespace vorlen {

namespace {

// How often the display moves while the command's thread waits for the
// other writers.
constexpr std::chrono::milliseconds PROGRESS_PERIOD{100};

// The most segments writing into one split file at a time, its maker
// among them. ext4 and tmpfs let one write into a file at a time (the
// inode's lock), so writers past a few only queue there. Measured with
// bench/shared_file_writes.cc on a shared 2-CPU machine, 64 KiB pwrites
// of disjoint ranges into the page cache: 4 writers of one ext4 file put
// in 1.8-4.4 GiB/s, 77-98% of what 4 writers of a file each did (once
// 52%), far above the 50-385 MiB/s one thread inflates; 8 writers of one
// file fell to 0.6-2.5 GiB/s, 17-71% of 8 writers of a file each (tmpfs
// held up better). A writer waiting for a place here would only have
// inflated bytes to queue at that lock with them.
constexpr std::size_t WRITERS_PER_FILE = 4;
static_assert(WRITERS_PER_FILE >= 2, "a file's maker and at least one segment that continues it");

// The switches of segment_write_testing.h.
std::atomic<unsigned> posed_writers{0};
std::atomic<SplitFileStep> split_file_begun_step{nullptr};
std::atomic<SplitFileStep> split_file_part_step{nullptr};

void run_step(const std::atomic<SplitFileStep>& step) {
  if (SplitFileStep run = step.load()) run();
}

// A hard link, made once every segment is written: its target may be in
// any segment.
struct LaterLink {
  std::string path;
  std::string target;  // where the linked file lands
  std::string name;    // as stored, for messages
};

// What is left of a segment once its members are written.
struct SegmentEnd {
  std::vector<TreeWriter::DirectoryFix> directories;
  std::vector<LaterLink> links;
  // Its last file, when later segments write the rest of it: completed
  // once every segment is written.
  std::shared_ptr<TreeWriter::SharedFile> shared;
};

// Where a file split between segments goes from the segment that makes it
// to the `parts` segments that continue it, as soon as it exists, and the
// places of the writers inside it: a token each, WRITERS_PER_FILE in all.
// Both queues hold all they ever get, so a send never waits for room.
//
// No writer waits for ever here. The segment that makes the file takes
// its place while all are free and hands the file over right after
// beginning it, before writing its part; it may have waited before that
// only for files of earlier segments. A segment waits
// for the file only from a segment with a lower index, which a thread has
// already taken (segments are taken in index order) and which, by the
// same reasoning for it, gets to its handover; the first segment waits for
// nobody. A place is held only while one part of one file is written,
// which waits for no other writer, and is then given back.
struct Handover {
  Handover(Crew& crew, std::size_t count)
      : parts(count), files(crew, count), places(crew, WRITERS_PER_FILE) {
    for (std::size_t place = 0; place < WRITERS_PER_FILE; ++place) places.send(true);
  }
  std::size_t parts;
  Channel<std::shared_ptr<TreeWriter::SharedFile>> files;
  Channel<bool> places;
};

// A writer's place inside a split file, taken when made and given back
// when it goes. Taking one waits while every place is held, or raises when
// the writers stop.
class WriterPlace {
 public:
  explicit WriterPlace(Handover& handover) : handover_(handover) {
    if (!handover_.places.receive()) throw Cancelled();  // never closed
  }
  ~WriterPlace() noexcept {
    try {
      handover_.places.send(true);
    } catch (...) {
      // The writers stop: nobody waits for the place any more.
    }
  }
  WriterPlace(const WriterPlace&) = delete;
  WriterPlace& operator=(const WriterPlace&) = delete;

 private:
  Handover& handover_;
};

// The writing pass shared by the threads that write segments side by side.
struct SegmentWrite {
  SegmentWrite(const std::filesystem::path& root_dir, int archive_fd, const std::string& archive_name,
               std::uint64_t archive_size, const CheckedMembers& checked_members, SpaceBudget& space)
      : root(root_dir),
        budget(space),
        fd(archive_fd),
        name(archive_name),
        size(archive_size),
        checked(checked_members),
        ends(checked_members.segments.size()) {
    std::map<std::uint64_t, std::size_t> parts;
    for (const ArchiveSegment& segment : checked.segments) {
      if (segment.continues) ++parts[segment.continues->member];
    }
    for (auto [member, count] : parts) handovers.try_emplace(member, crew, count);
  }

  Handover& handover(std::uint64_t member) {
    auto found = handovers.find(member);
    if (found == handovers.end()) throw Failure(changed_text(name));
    return found->second;
  }

  const std::filesystem::path& root;
  SpaceBudget& budget;  // shared by every writer
  int fd;
  const std::string& name;
  std::uint64_t size;
  const CheckedMembers& checked;
  Crew crew;
  std::atomic<std::size_t> next{0};  // the next segment nobody has taken
  SharedProgress progress;
  std::vector<SegmentEnd> ends;  // by segment; each filled by the thread that wrote it
  std::map<std::uint64_t, Handover> handovers;  // by the split file's member number
};

// Writes the segment's part of the file it continues into that file, once
// the segment that makes it has made it; returns how many bytes that was.
// Waits only for an earlier segment, which a thread took before this one,
// and for a place among the file's writers (see Handover).
std::uint64_t write_continued(SegmentWrite& job, std::size_t index, TarStream& stream,
                              TreeWriter& writer) {
  const std::vector<ArchiveSegment>& segments = job.checked.segments;
  const ContinuedFile& continued = *segments[index].continues;
  Handover& handover = job.handover(continued.member);
  std::optional<std::shared_ptr<TreeWriter::SharedFile>> file = handover.files.receive();
  if (!file) throw Failure(changed_text(job.name));
  const WriterPlace place(handover);
  std::uint64_t end = continued.data_end;
  if (index + 1 < segments.size()) end = std::min(end, segments[index + 1].tar_offset);
  auto& source = std::get<SharedSegment>(stream.source);
  writer.continue_file(**file, continued.file_offset);
  std::uint64_t offset = continued.file_offset;
  for (std::span<const std::uint8_t> piece = source.read_continued(); !piece.empty();
       piece = source.read_continued()) {
    if (!stream.stage.empty()) report_activity(stream.stage, stream.consumed(), stream.total);
    writer.write_data(piece.data(), piece.size(), offset);
    offset += piece.size();
  }
  writer.end_member();
  run_step(split_file_part_step);
  const std::uint64_t length = end - segments[index].tar_offset;
  if (offset - continued.file_offset != length) throw Failure(changed_text(job.name));
  return length;
}

// Writes segment `index` through `writer`, checking its members against
// what the check pass saw in it. Its own checks see only its own members:
// they refuse no more than the check pass did over the whole archive, and
// the digest shows these are the members it passed.
SegmentEnd write_segment(SegmentWrite& job, std::size_t index, TreeWriter& writer, bool reports) {
  const std::vector<ArchiveSegment>& segments = job.checked.segments;
  const ArchiveSegment& expected = segments[index];
  TarStream stream(job.name, job.size, reports ? EXTRACTING : std::string_view(),
                   std::in_place_type<SharedSegment>, job.fd, job.name, segments, index, job.size,
                   job.crew, job.progress);
  MemberDigest members = expected.members;
  if (expected.continues) {
    const std::uint64_t continued = write_continued(job, index, stream, writer);
    if (continued > members.data_bytes) throw Failure(changed_text(job.name));
    members.data_bytes -= continued;
  }
  // The segment stops inside its last file when the next one goes on with it.
  std::optional<std::uint64_t> cut;
  const bool next_continues = index + 1 < segments.size() && segments[index + 1].continues;
  if (next_continues && members.count > 0) cut = segments[index + 1].continues->file_offset;
  SegmentEnd end;
  // Its place among the writers of the file that later segments continue.
  std::optional<WriterPlace> place;
  write_checked_members(
      stream, job.root, members, writer,
      [&](archive_entry* entry, const Header& header, const Approved& approved) {
        // Its target may be in any segment: linked once all are written.
        if (header.kind == MemberKind::hardlink) {
          end.links.push_back(LaterLink{approved.path, approved.link_path, header.name});
          return false;
        }
        writer.begin_member(tree_member(entry, header, approved));
        return true;
      },
      cut, [&] {
        // That file goes to the segments that continue it as soon as it
        // exists: they write their parts while this one writes its own.
        Handover& handover = job.handover(segments[index + 1].continues->member);
        place.emplace(handover);
        end.shared = writer.share_file();
        for (std::size_t part = 0; part < handover.parts; ++part) handover.files.send(end.shared);
        run_step(split_file_begun_step);
      });
  if (cut) {
    writer.end_member();
    place.reset();
  }
  end.directories = writer.take_directory_fixes();
  return end;
}

// One thread's share: segments taken in order until none is left.
void write_segments(SegmentWrite& job, bool reports) {
  TreeWriter writer(job.root, &job.budget);
  const std::size_t count = job.checked.segments.size();
  for (std::size_t index = job.next++; index < count; index = job.next++)
    job.ends[index] = write_segment(job, index, writer, reports);
}

}  // namespace

void write_members_in_segments(const std::filesystem::path& root, int fd, const std::string& name,
                               std::uint64_t size, const CheckedMembers& checked,
                               SpaceBudget& budget) {
  SegmentWrite job(root, fd, name, size, checked, budget);
  {
    Workers workers(job.crew);
    const unsigned posed = posed_writers.load();
    const std::size_t threads =
        std::min<std::size_t>(posed != 0 ? posed : usable_cpus(), checked.segments.size());
    for (std::size_t started = 1; started < threads; ++started) {
      if (!workers.start([&job] { write_segments(job, false); })) break;
    }
    try {
      write_segments(job, true);
    } catch (...) {
      job.crew.fail(std::current_exception());
    }
    // The other writers' bytes keep the display moving while they finish.
    workers.join_while([&job] { report_activity(EXTRACTING, job.progress.consumed, job.size); },
                       PROGRESS_PERIOD);
  }
  report_activity(EXTRACTING, job.size, job.size);
  TreeWriter writer(root);
  for (SegmentEnd& end : job.ends) {
    if (end.shared) writer.complete_file(*end.shared);
    for (const LaterLink& link : end.links) {
      throw_if_interrupted();
      TreeMember member;
      member.path = link.path;
      member.kind = MemberKind::hardlink;
      member.link = link.target;
      member.name = link.name;
      writer.begin_member(member);
      writer.end_member();
    }
    writer.add_directory_fixes(std::move(end.directories));
  }
  writer.finish();
}

void set_segment_writers_for_testing(unsigned count) { posed_writers.store(count); }
void set_split_file_begun_step(SplitFileStep step) { split_file_begun_step.store(step); }
void set_split_file_part_step(SplitFileStep step) { split_file_part_step.store(step); }

}  // namespace vorlen
