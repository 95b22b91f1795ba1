#include "install/segment_write.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "core/activity.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/worker.h"
#include "install/checked_write.h"
#include "install/member_checks.h"
#include "install/tar_stream.h"
#include "install/tree_writer.h"

namespace vorlen {

namespace {

// How often the display moves while the command's thread waits for the
// other writers.
constexpr std::chrono::milliseconds PROGRESS_PERIOD{100};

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
};

// The writing pass shared by the threads that write segments side by side.
struct SegmentWrite {
  SegmentWrite(const std::filesystem::path& root_dir, int archive_fd, const std::string& archive_name,
               std::uint64_t archive_size, const CheckedMembers& checked_members)
      : root(root_dir),
        fd(archive_fd),
        name(archive_name),
        size(archive_size),
        checked(checked_members),
        ends(checked_members.segments.size()) {}

  const std::filesystem::path& root;
  int fd;
  const std::string& name;
  std::uint64_t size;
  const CheckedMembers& checked;
  Crew crew;
  std::atomic<std::size_t> next{0};  // the next segment nobody has taken
  SharedProgress progress;
  std::vector<SegmentEnd> ends;  // by segment; each filled by the thread that wrote it
};

// Writes segment `index` through `writer`, checking its members against
// what the check pass saw in it. Its own checks see only its own members:
// they refuse no more than the check pass did over the whole archive, and
// the digest shows these are the members it passed.
SegmentEnd write_segment(SegmentWrite& job, std::size_t index, TreeWriter& writer, bool reports) {
  const ArchiveSegment& expected = job.checked.segments[index];
  TarStream stream(job.name, job.size, reports ? EXTRACTING : std::string_view(),
                   std::in_place_type<SharedSegment>, job.fd, job.name, job.checked.segments, index,
                   job.size, job.crew, job.progress);
  SegmentEnd end;
  write_checked_members(stream, job.root, expected.members, writer,
                        [&](archive_entry* entry, const Header& header, const Approved& approved) {
                          // Its target may be in any segment: linked once all are written.
                          if (header.kind == MemberKind::hardlink) {
                            end.links.push_back(LaterLink{approved.path, approved.link_path, header.name});
                            return false;
                          }
                          writer.begin_member(tree_member(entry, header, approved));
                          return true;
                        });
  end.directories = writer.take_directory_fixes();
  return end;
}

// One thread's share: segments taken in order until none is left.
void write_segments(SegmentWrite& job, bool reports) {
  TreeWriter writer(job.root);
  const std::size_t count = job.checked.segments.size();
  for (std::size_t index = job.next++; index < count; index = job.next++)
    job.ends[index] = write_segment(job, index, writer, reports);
}

}  // namespace

void write_members_in_segments(const std::filesystem::path& root, int fd, const std::string& name,
                               std::uint64_t size, const CheckedMembers& checked) {
  SegmentWrite job(root, fd, name, size, checked);
  {
    Workers workers(job.crew);
    const std::size_t threads = std::min<std::size_t>(usable_cpus(), checked.segments.size());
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

}  // namespace vorlen
