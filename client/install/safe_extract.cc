#include "install/safe_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/activity.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "core/interrupt.h"
#include "install/gzip_reader.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

struct ReadFree {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const noexcept { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ReadFree>;
using DiskWriter = std::unique_ptr<archive, WriteFree>;

[[noreturn]] void refuse_unsafe() { throw Failure("Unsafe archive path detected."); }

// What a member becomes on disk. Classified as the disk writer does it: a
// hard-link name wins over a symbolic-link name, and either wins over the type.
enum class Kind { directory, regular, symlink, hardlink, other };

// Where a name lands below the resolved target directory.
struct Place {
  fs::path destination;  // absolute, "." and ".." folded; what the writer is given
  std::string relative;  // the same below the target, "." for the target itself
};

// One member as the first pass saw it.
struct Member {
  std::string name;
  Kind kind = Kind::other;
  std::string link;  // stored target of a symbolic or hard link
  std::int64_t size = 0;
  std::optional<Place> place;       // unset: lands outside
  std::optional<Place> link_place;  // hard links only; unset: points outside
};

// The tar stream inside the gzip file, read by libarchive's tar reader
// (format only: the inflating is ours). Reports its progress in compressed
// bytes under `stage`. Pinned in memory: libarchive holds its address.
struct TarStream {
  TarStream(const fs::path& archive_path, std::string_view stage);
  TarStream(const TarStream&) = delete;
  TarStream& operator=(const TarStream&) = delete;

  FileHandle file;
  std::uint64_t file_size = 0;
  std::optional<GzipReader> gzip;
  std::string_view stage;
  std::exception_ptr failure;  // raised inside a callback, rethrown outside
  ArchiveReader reader;
  fs::path archive_path;
};

// Hands libarchive the next inflated block. No exception may cross the
// library's C frames, so one is kept and rethrown once libarchive returns.
la_ssize_t read_inflated(archive*, void* data, const void** buffer) {
  auto* stream = static_cast<TarStream*>(data);
  try {
    throw_if_interrupted();
    std::span<const std::uint8_t> piece = stream->gzip->read();
    report_activity(stream->stage, stream->gzip->consumed(), stream->file_size);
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
  throw Failure("cannot read archive '" + stream.archive_path.string() +
                "': " + (detail != nullptr ? detail : "unknown error"));
}

// Anything but OK and WARN is fatal; RETRY means a damaged archive.
void check_read(int status, const TarStream& stream) {
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN) raise_archive_error(stream);
}

TarStream::TarStream(const fs::path& path, std::string_view stage_text)
    : stage(stage_text), archive_path(path) {
  file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw_path_error("cannot read archive", path.string(), errno);
  struct stat st {};
  if (fstat(file.get(), &st) == 0) file_size = static_cast<std::uint64_t>(st.st_size);
  gzip.emplace(read_compressed_file(file.get(), path.string()), path.string());
  reader.reset(archive_read_new());
  if (!reader) throw Failure("cannot read archive '" + path.string() + "': out of memory");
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
  while (!stream.gzip->read().empty()) throw_if_interrupted();
  report_activity(stream.stage, stream.gzip->consumed(), stream.file_size);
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

// Ends the display's line of a pass, however the pass ends.
struct ActivityScope {
  ~ActivityScope() {
    try {
      end_activity();
    } catch (...) {
    }
  }
};

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

Kind classify(archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr) return Kind::hardlink;
  if (archive_entry_symlink(entry) != nullptr) return Kind::symlink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
      return Kind::directory;
    case AE_IFREG:
      return Kind::regular;
    default:
      return Kind::other;  // FIFOs, devices, sockets: never created
  }
}

std::string link_of(archive_entry* entry, Kind kind) {
  if (kind == Kind::hardlink) return archive_entry_hardlink(entry);
  if (kind == Kind::symlink) return archive_entry_symlink(entry);
  return "";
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

fs::path without_trailing_slash(fs::path p) {
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// Where `name` lands when joined to `root` (resolved, so free of links), or
// nothing when it lands outside, either by folding "." and ".." or by
// following links that already exist on disk. Absolute names, empty names and
// paths too long to write without changing directory count as outside.
std::optional<Place> place_below(const fs::path& root, const std::string& name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  if (root.native().size() + 1 + name.size() >= PATH_MAX) return std::nullopt;
  const fs::path joined = root / name;
  fs::path folded = without_trailing_slash(joined.lexically_normal());
  if (!is_within(root, folded)) return std::nullopt;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(joined, ec);
  if (ec || !is_within(root, resolved)) return std::nullopt;
  return Place{folded, folded.lexically_relative(root).generic_string()};
}

// Whether a proper leading part of `relative`, by whole components, is one
// of `links`.
bool lies_below_link(const std::string& relative, const std::set<std::string>& links) {
  for (std::size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    if (links.count(relative.substr(0, slash)) != 0) return true;
  }
  return false;
}

// Reads every header, and every data block so that a damaged archive fails
// here, before anything is written.
std::vector<Member> list_members(const fs::path& archive_path, const fs::path& root) {
  ActivityScope activity;
  TarStream stream(archive_path, "Checking archive\u2026");
  std::vector<Member> members;
  while (archive_entry* entry = next_header(stream)) {
    Member member;
    member.name = text_or_empty(archive_entry_pathname(entry));
    member.kind = classify(entry);
    member.link = link_of(entry, member.kind);
    member.size = archive_entry_size(entry);
    member.place = place_below(root, member.name);
    if (member.kind == Kind::hardlink) member.link_place = place_below(root, member.link);
    members.push_back(std::move(member));
    read_data(stream, [](const void*, std::size_t, la_int64_t) {});
  }
  return members;
}

// The names that end up as symbolic links: the archive's symbolic links, and
// hard links to any of them (link(2) links the symbolic link itself).
std::set<std::string> link_names(const std::vector<Member>& members) {
  std::set<std::string> links;
  for (const Member& member : members) {
    if (member.kind == Kind::symlink && member.place) links.insert(member.place->relative);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const Member& member : members) {
      if (member.kind != Kind::hardlink || !member.place || !member.link_place) continue;
      if (links.count(member.link_place->relative) != 0 &&
          links.insert(member.place->relative).second)
        grew = true;
    }
  }
  return links;
}

// Refuses the archive when any member could land outside the root or be
// written through a link, whichever link the archive itself creates.
void check_members(const std::vector<Member>& members) {
  const std::set<std::string> links = link_names(members);
  std::set<std::string> earlier_links;
  for (const Member& member : members) {
    throw_if_interrupted();
    if (!member.place || member.kind == Kind::other) refuse_unsafe();
    const std::string& relative = member.place->relative;
    // Only a directory may stand for the target itself; anything else would
    // replace it.
    if (relative == "." && member.kind != Kind::directory) refuse_unsafe();
    if (lies_below_link(relative, links)) refuse_unsafe();
    // A file, directory or hard link taking an earlier link's name would be
    // written through it or replace it; we refuse rather than replace. A
    // directory and a link never share a name in either order, so the modes
    // and times that directories get at the end never land on a link.
    if (member.kind != Kind::symlink && earlier_links.count(relative) != 0) refuse_unsafe();
    if (member.kind == Kind::directory && links.count(relative) != 0) refuse_unsafe();
    bool becomes_link = member.kind == Kind::symlink;
    if (member.kind == Kind::hardlink) {
      if (!member.link_place) refuse_unsafe();
      const std::string& target = member.link_place->relative;
      if (target == "." || lies_below_link(target, links)) refuse_unsafe();
      becomes_link = links.count(target) != 0;
      // A hard link that carries data has it written into the linked file.
      if (becomes_link && member.size > 0) refuse_unsafe();
    }
    if (becomes_link) earlier_links.insert(relative);
  }
}

int extract_flags() {
  int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
              ARCHIVE_EXTRACT_SECURE_NODOTDOT;
  if (geteuid() == 0) flags |= ARCHIVE_EXTRACT_OWNER;
  return flags;
}

[[noreturn]] void raise_write_error(archive* writer, const std::string& name) {
  const char* detail = archive_error_string(writer);
  std::string message = "cannot extract '" + name + "': " + (detail != nullptr ? detail : "unknown error");
  // The disk writer keeps the system's reason apart from its own words.
  if (int errnum = archive_errno(writer); errnum != 0) message += std::string(": ") + std::strerror(errnum);
  throw Failure(message);
}

// The disk writer reports a failed or short write, and modes or times it
// could not apply, as a mere warning; any of them means the tree on disk is
// not the archive's, so every status but OK is a failure here.
void check_write(la_ssize_t status, archive* writer, const std::string& name) {
  if (status != ARCHIVE_OK) raise_write_error(writer, name);
}

bool same_member(const Member& member, archive_entry* entry) {
  Kind kind = classify(entry);
  return member.kind == kind && member.name == text_or_empty(archive_entry_pathname(entry)) &&
         member.link == link_of(entry, kind) && member.size == archive_entry_size(entry);
}

// Writes every member at the place the checks approved, never at its stored
// name, so no ".." or link seen differently later can move it.
void extract_members(const fs::path& archive_path, const std::vector<Member>& members) {
  ActivityScope activity;
  TarStream stream(archive_path, "Extracting archive\u2026");
  DiskWriter writer(archive_write_disk_new());
  if (!writer) throw Failure("cannot extract: out of memory");
  archive_write_disk_set_options(writer.get(), extract_flags());
  if (geteuid() == 0) archive_write_disk_set_standard_lookup(writer.get());

  const std::string changed = "archive changed while it was extracted: '" + archive_path.string() + "'";
  std::size_t index = 0;
  for (; archive_entry* entry = next_header(stream); ++index) {
    if (index >= members.size() || !same_member(members[index], entry)) throw Failure(changed);
    const Member& member = members[index];

    archive_entry_copy_pathname(entry, member.place->destination.c_str());
    if (member.kind == Kind::hardlink)
      archive_entry_copy_hardlink(entry, member.link_place->destination.c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & ~(S_ISUID | S_ISGID));

    check_write(archive_write_header(writer.get(), entry), writer.get(), member.name);
    read_data(stream, [&](const void* block, std::size_t size, la_int64_t offset) {
      check_write(archive_write_data_block(writer.get(), block, size, offset), writer.get(), member.name);
    });
    check_write(archive_write_finish_entry(writer.get()), writer.get(), member.name);
  }
  if (index != members.size()) throw Failure(changed);
  // Directories get their modes and times here, after their contents.
  check_write(archive_write_close(writer.get()), writer.get(), archive_path.string());
}

}  // namespace

void safe_extract_tar(const fs::path& archive_path, const fs::path& target_dir) {
  // Names are checked and written below the resolved target, so links in the
  // path leading to it play no part.
  std::error_code ec;
  const fs::path root = fs::canonical(target_dir, ec);
  if (ec) throw_path_error("cannot extract into", target_dir.string(), ec.value());
  if (!fs::is_directory(root, ec))
    throw Failure("cannot extract into '" + target_dir.string() + "': not a directory");

  // Two passes: every member is checked before the first byte is written.
  const std::vector<Member> members = list_members(archive_path, root);
  check_members(members);
  extract_members(archive_path, members);
}

}  // namespace vorlen
