#include "install/safe_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/activity.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "core/interrupt.h"
#include "core/worker.h"
#include "install/archive_segments.h"
#include "install/gzip_reader.h"
#include "install/inflate_ahead.h"
#include "install/tree_writer.h"
#include "local/archive_reader.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse_unsafe() { throw Failure("Unsafe archive path detected."); }

constexpr std::string_view EXTRACTING = "Extracting archive\u2026";

// ---- Reading the archive ---------------------------------------------------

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

  void open();
  std::span<const std::uint8_t> read();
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

// Anything but OK and WARN is fatal; RETRY means a damaged archive.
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

// The next member's header, or nullptr after the last one. At the end the
// rest of the gzip data is read too, so its check value and length are
// verified and nothing unread follows.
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

// ---- Checking members ------------------------------------------------------

// What the checks look at in a member's header.
struct Header {
  std::string name;
  MemberKind kind = MemberKind::other;
  std::string link;  // stored target of a symbolic or hard link
  std::int64_t size = 0;
};

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// Classified as tar does it: a hard-link name wins over a symbolic-link
// name, and either wins over the type.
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

// Where the checks approved a member to land, relative to the root.
struct Approved {
  std::string path;
  std::string link_path;  // hard links: where the target is
};

// What the checks remember while they stream through the members: only
// names that links take and directory names, never every member. A name
// below a link is refused when it comes; a link is refused when its name
// is a directory or a leading part of an earlier member's name.
struct MemberChecks {
  fs::path root;  // resolved, so free of links
  int disk_fd = -1;  // the root, to look for links already on disk; -1: none
  std::unordered_set<std::string> links;  // names that end up as symbolic links
  // Directory names seen, and whether each already stood on disk as a directory.
  std::unordered_map<std::string, bool> directories;
};

// Whether `name` needs no folding: no empty, "." or ".." component, except
// for trailing slashes.
bool is_plain(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Whether `p` is `root` or lies below it, by whole components.
bool is_within(const fs::path& root, const fs::path& p) {
  auto inner = p.begin();
  for (const fs::path& component : root) {
    if (inner == p.end() || *inner != component) return false;
    ++inner;
  }
  return true;
}

// Where `name` lands when joined to the root, "." and ".." folded, as a path
// relative to the root ("." for the root itself); nothing when it lands
// outside. Absolute names, empty names and paths too long to write count as
// outside.
std::optional<std::string> fold_below(const fs::path& root, const std::string& name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  if (root.native().size() + 1 + name.size() >= PATH_MAX) return std::nullopt;
  if (is_plain(name)) return name.substr(0, name.find_last_not_of('/') + 1);
  fs::path folded = (root / name).lexically_normal();
  if (!folded.has_filename() && folded.has_relative_path()) folded = folded.parent_path();
  if (!is_within(root, folded)) return std::nullopt;
  return folded.lexically_relative(root).generic_string();
}

// Whether `path`, whose parent is known, stands on disk as a directory; a
// symbolic link there would be followed by any name below it, so it is refused.
bool stands_as_directory(const MemberChecks& checks, const std::string& path) {
  if (checks.disk_fd < 0) return false;
  std::string_view parent = parent_of(path);
  if (!parent.empty()) {
    auto it = checks.directories.find(std::string(parent));
    if (it == checks.directories.end() || !it->second) return false;  // nothing below it yet
  }
  struct stat st {};
  if (fstatat(checks.disk_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) refuse_unsafe();
  return S_ISDIR(st.st_mode);
}

// Notes the directory `path` (its parents already noted).
void note_directory(MemberChecks& checks, const std::string& path) {
  if (checks.directories.count(path) != 0) return;
  if (checks.links.count(path) != 0) refuse_unsafe();
  checks.directories.emplace(path, stands_as_directory(checks, path));
}

// Notes every directory that leads to `path`, refusing a link among them.
void note_leading_directories(MemberChecks& checks, const std::string& path) {
  std::string_view parent = parent_of(path);
  if (parent.empty() || checks.directories.count(std::string(parent)) != 0) return;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    note_directory(checks, path.substr(0, slash));
}

// Refuses a member that would replace or be written through a symbolic
// link already on disk.
void refuse_link_on_disk(const MemberChecks& checks, const std::string& path) {
  stands_as_directory(checks, path);
}

// Refuses the archive (with the unsafe-path failure) when the member could
// land outside the root or be written through a link, whichever link the
// archive itself creates; returns where it lands.
Approved check_member(MemberChecks& checks, const Header& header) {
  if (header.kind == MemberKind::other) refuse_unsafe();
  std::optional<std::string> path = fold_below(checks.root, header.name);
  if (!path) refuse_unsafe();
  Approved approved{*path, {}};
  // Only a directory may stand for the root itself; anything else would
  // replace it.
  if (*path == ".") {
    if (header.kind != MemberKind::directory) refuse_unsafe();
    return approved;
  }
  note_leading_directories(checks, *path);
  // A file, directory or hard link taking an earlier link's name would be
  // written through it or replace it; we refuse rather than replace. A
  // directory and a link never share a name in either order, so the modes
  // and times that directories get at the end never land on a link.
  if (header.kind != MemberKind::symlink && checks.links.count(*path) != 0) refuse_unsafe();
  bool becomes_link = header.kind == MemberKind::symlink;
  if (header.kind == MemberKind::hardlink) {
    std::optional<std::string> target = fold_below(checks.root, header.link);
    if (!target || *target == ".") refuse_unsafe();
    note_leading_directories(checks, *target);
    refuse_link_on_disk(checks, *target);
    // link(2) links a symbolic link itself: the new name is a link too.
    becomes_link = checks.links.count(*target) != 0;
    // A hard link that carries data has it written into the linked file.
    if (becomes_link && header.size > 0) refuse_unsafe();
    approved.link_path = std::move(*target);
  }
  if (header.kind == MemberKind::directory) {
    note_directory(checks, *path);
  } else if (becomes_link) {
    if (checks.directories.count(*path) != 0) refuse_unsafe();
    checks.links.insert(*path);
  } else {
    refuse_link_on_disk(checks, *path);
  }
  return approved;
}

// Adds a member to the fingerprint that lets the second pass tell it reads
// the archive that the first pass checked.
void add_header(MemberDigest& digest, const Header& header) {
  digest.add_member(header.name, header.link, static_cast<int>(header.kind), header.size);
}

// Whether the members make the same tree whatever order they are written
// in, so that segments of the archive may be written side by side: nothing
// stood in the target before, no path is named twice or is both a
// directory and something else, and every hard link comes after its
// target and carries no data (tar writes that into the linked file).
// Remembers a hash of each path, up to MAX_NAMES of them; a collision or
// more names only cost the side-by-side writing.
class AnyOrder {
 public:
  explicit AnyOrder(const fs::path& root) {
    std::error_code ec;
    holds_ = fs::is_empty(root, ec) && !ec;
  }

  void add(const Header& header, const Approved& approved) {
    if (!holds_) return;
    ++members_;
    if (header.kind == MemberKind::hardlink) {
      if (header.size > 0) holds_ = false;
      links_.push_back({hash(approved.link_path), members_});
    }
    if (header.kind != MemberKind::directory) names_.push_back({hash(approved.path), members_});
    if (names_.size() > MAX_NAMES) holds_ = false;
    if (!holds_) names_ = {}, links_ = {};
  }

  // At the end, with every directory the checks noted.
  bool holds(const MemberChecks& checks) {
    if (!holds_) return false;
    std::sort(names_.begin(), names_.end());
    auto same_name = [](const Named& a, const Named& b) { return a.hash == b.hash; };
    if (std::adjacent_find(names_.begin(), names_.end(), same_name) != names_.end()) return false;
    auto find = [this](std::size_t wanted) {
      auto it = std::lower_bound(names_.begin(), names_.end(), Named{wanted, 0});
      return it != names_.end() && it->hash == wanted ? &*it : nullptr;
    };
    for (const auto& [directory, stood] : checks.directories) {
      if (find(hash(directory)) != nullptr) return false;
    }
    for (const Named& link : links_) {
      const Named* target = find(link.hash);
      if (target == nullptr || target->member > link.member) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t MAX_NAMES = 1u << 20;  // 16 MiB

  struct Named {
    std::size_t hash;
    std::uint64_t member;  // its place in the archive, from 1
    auto operator<=>(const Named&) const = default;
  };
  static std::size_t hash(const std::string& path) { return std::hash<std::string>{}(path); }

  bool holds_ = true;
  std::uint64_t members_ = 0;
  std::vector<Named> names_;  // members other than directories
  std::vector<Named> links_;  // hard links, by their targets
};

// ---- The two passes --------------------------------------------------------

TreeMember tree_member(archive_entry* entry, const Header& header, const Approved& approved) {
  TreeMember member;
  member.path = approved.path;
  member.kind = header.kind;
  member.link = header.kind == MemberKind::hardlink ? std::string_view(approved.link_path)
                                                     : std::string_view(header.link);
  member.name = header.name;
  member.perm = archive_entry_perm(entry);
  member.mtime = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
  if (archive_entry_atime_is_set(entry))
    member.atime = timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)};
  member.uid = static_cast<uid_t>(archive_entry_uid(entry));
  member.gid = static_cast<gid_t>(archive_entry_gid(entry));
  if (const char* user = archive_entry_uname(entry)) member.user = user;
  if (const char* group = archive_entry_gname(entry)) member.group = group;
  member.size = header.size > 0 ? static_cast<std::uint64_t>(header.size) : 0;
  return member;
}

// The target directory resolved, so that names are checked and written below
// it and links in the path leading to it play no part.
fs::path resolved_root(const fs::path& target_dir) {
  std::error_code ec;
  fs::path root = fs::canonical(target_dir, ec);
  if (ec) throw_path_error("cannot extract into", target_dir.string(), ec.value());
  if (!fs::is_directory(root, ec))
    throw Failure("cannot extract into '" + target_dir.string() + "': not a directory");
  return root;
}

// Opens the archive for reading into `file`; returns its size.
std::uint64_t open_archive(const fs::path& archive_path, FileHandle& file) {
  file.reset(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw_path_error("cannot read archive", archive_path.string(), errno);
  struct stat st {};
  if (fstat(file.get(), &st) != 0) throw_path_error("cannot read archive", archive_path.string(), errno);
  return static_cast<std::uint64_t>(st.st_size);
}

std::string changed_text(const std::string& name) {
  return "archive changed while it was extracted: '" + name + "'";
}

// The second pass, over the archive open at `fd`, on this thread and one
// inflating ahead: writes every member at the place the checks approved,
// never at its stored name. The checks run again as it goes, so even an
// archive that changed since the first pass writes nothing through a link.
void write_members(const fs::path& root, int fd, const std::string& name, std::uint64_t size,
                   const CheckedMembers& checked) {
  TreeWriter writer(root);
  MemberChecks checks{root, -1, {}, {}};
  TarStream stream(name, size, EXTRACTING);
  stream.ahead.emplace(read_compressed_file(fd, name), name);
  stream.open();
  const std::string changed = changed_text(name);
  MemberDigest digest;
  while (archive_entry* entry = next_header(stream)) {
    const Header header = header_of(entry);
    Approved approved;
    try {
      approved = check_member(checks, header);
    } catch (const Failure&) {
      throw Failure(changed);
    }
    add_header(digest, header);
    if (digest.count > checked.count) throw Failure(changed);
    writer.begin_member(tree_member(entry, header, approved));
    read_data(stream, [&](const void* block, std::size_t length, la_int64_t offset) {
      // Never more than the room was checked for, whatever the archive
      // holds now.
      digest.add_data(length);
      if (digest.data_bytes > checked.data_bytes) throw Failure(changed);
      writer.write_data(block, length, static_cast<std::uint64_t>(offset));
    });
    writer.end_member();
  }
  if (digest != static_cast<const MemberDigest&>(checked)) throw Failure(changed);
  // Directories get their modes and times here, after their contents.
  writer.finish();
}

// ---- Writing segments side by side -----------------------------------------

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
  SegmentWrite(const fs::path& root_dir, int archive_fd, const std::string& archive_name,
               std::uint64_t archive_size, const CheckedMembers& checked_members)
      : root(root_dir),
        fd(archive_fd),
        name(archive_name),
        size(archive_size),
        checked(checked_members),
        ends(checked_members.segments.size()) {}

  const fs::path& root;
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
// what the check pass saw in it, as write_members does for a whole archive.
SegmentEnd write_segment(SegmentWrite& job, std::size_t index, TreeWriter& writer, bool reports) {
  const ArchiveSegment& expected = job.checked.segments[index];
  TarStream stream(job.name, job.size, reports ? EXTRACTING : std::string_view());
  stream.segment.emplace(job.fd, job.name, job.checked.segments, index);
  stream.crew = &job.crew;
  stream.shared = &job.progress;
  stream.counted = expected.start ? expected.start->compressed_offset : 0;
  stream.open();
  const std::string changed = changed_text(job.name);
  // Its own checks see only its own members: they refuse no more than the
  // check pass did over the whole archive, and the digest shows these are
  // the members it passed.
  MemberChecks checks{job.root, -1, {}, {}};
  MemberDigest digest;
  SegmentEnd end;
  while (archive_entry* entry = next_header(stream)) {
    const Header header = header_of(entry);
    Approved approved;
    try {
      approved = check_member(checks, header);
    } catch (const Failure&) {
      throw Failure(changed);
    }
    add_header(digest, header);
    if (digest.count > expected.members.count) throw Failure(changed);
    const bool later = header.kind == MemberKind::hardlink;
    if (later) {
      end.links.push_back(LaterLink{approved.path, approved.link_path, header.name});
    } else {
      writer.begin_member(tree_member(entry, header, approved));
    }
    read_data(stream, [&](const void* block, std::size_t length, la_int64_t offset) {
      digest.add_data(length);
      if (digest.data_bytes > expected.members.data_bytes) throw Failure(changed);
      if (!later) writer.write_data(block, length, static_cast<std::uint64_t>(offset));
    });
    if (!later) writer.end_member();
  }
  if (digest != expected.members) throw Failure(changed);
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

// The second pass for an archive that the check pass split into segments:
// as many threads as there are CPUs to use write them side by side, this
// one among them (it reports the progress and takes the interrupts). The
// first failure stops them all. Hard links and the directories' modes and
// times come last, in archive order, once every file they need exists.
void write_members_in_segments(const fs::path& root, int fd, const std::string& name,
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
    workers.join();
  }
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

// The second pass: segments side by side when the check pass made them,
// else the whole archive in one stream.
void write_archive_members(const fs::path& target_dir, int fd, const std::string& name,
                           std::uint64_t size, const CheckedMembers& checked) {
  const fs::path root = resolved_root(target_dir);
  ActivityScope activity;
  if (checked.segments.size() > 1) {
    write_members_in_segments(root, fd, name, size, checked);
  } else {
    write_members(root, fd, name, size, checked);
  }
}

}  // namespace

// The first pass: checks every member as it streams by, and reads every
// data block, so that an unsafe or damaged archive fails before anything
// is written. It also notes where the second pass may start writing on
// other threads.
CheckedMembers check_archive_members(CompressedInput input, const std::string& name,
                                     const fs::path& target_dir, std::uint64_t size,
                                     std::string_view stage) {
  const fs::path root = resolved_root(target_dir);
  FileHandle root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) throw_path_error("cannot extract into", target_dir.string(), errno);
  MemberChecks checks{root, root_fd.get(), {}, {}};
  AnyOrder any_order(root);
  SegmentRecorder recorder;
  TarStream stream(name, size, stage);
  stream.gzip.emplace(std::move(input), name);
  stream.recorder = &recorder;
  stream.open();
  CheckedMembers checked;
  while (archive_entry* entry = next_header(stream)) {
    const Header header = header_of(entry);
    any_order.add(header, check_member(checks, header));
    recorder.at_member(static_cast<std::uint64_t>(archive_read_header_position(stream.reader.get())));
    add_header(checked, header);
    add_header(recorder.digest(), header);
    read_data(stream, [&](const void*, std::size_t length, la_int64_t) {
      checked.add_data(length);
      recorder.digest().add_data(length);
    });
  }
  if (any_order.holds(checks)) checked.segments = recorder.finish();
  return checked;
}

void safe_extract_tar(const fs::path& archive_path, const fs::path& target_dir,
                      const CheckedMembers& checked) {
  FileHandle file;
  const std::uint64_t size = open_archive(archive_path, file);
  write_archive_members(target_dir, file.get(), archive_path.string(), size, checked);
}

void safe_extract_tar(const fs::path& archive_path, const fs::path& target_dir) {
  // Both passes read one open file, whatever happens to its name meanwhile.
  FileHandle file;
  const std::uint64_t size = open_archive(archive_path, file);
  const std::string name = archive_path.string();

  // Two passes: every member is checked before the first byte is written.
  CheckedMembers checked;
  {
    ActivityScope activity;
    checked = check_archive_members(read_compressed_file(file.get(), name), name, target_dir, size,
                                    "Checking archive\u2026");
  }
  if (lseek(file.get(), 0, SEEK_SET) != 0) throw_path_error("cannot read archive", name, errno);
  write_archive_members(target_dir, file.get(), name, size, checked);
}

}  // namespace vorlen
