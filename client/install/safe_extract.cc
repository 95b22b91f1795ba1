#include "install/safe_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "install/gzip_reader.h"
#include "install/inflate_ahead.h"
#include "install/tree_writer.h"
#include "local/archive_reader.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse_unsafe() { throw Failure("Unsafe archive path detected."); }

// ---- Reading the archive ---------------------------------------------------

// The tar stream inside gzip data, read by libarchive's tar reader (format
// only: the inflating is ours). Reports its progress in compressed bytes
// under `stage`, or not at all when `stage` is empty (the display belongs
// to the calling thread). Pinned in memory: libarchive holds its address.
struct TarStream {
  TarStream(CompressedInput input, const std::string& name, std::uint64_t total,
            std::string_view stage, bool inflate_ahead);
  TarStream(const TarStream&) = delete;
  TarStream& operator=(const TarStream&) = delete;

  // Inflated here, or on a thread of its own a few blocks ahead.
  std::optional<GzipReader> gzip;
  std::optional<InflateAhead> ahead;
  std::span<const std::uint8_t> read() { return ahead ? ahead->read() : gzip->read(); }
  std::uint64_t consumed() const { return ahead ? ahead->consumed() : gzip->consumed(); }

  std::string name;
  std::uint64_t total = 0;
  std::string_view stage;
  std::exception_ptr failure;  // raised inside a callback, rethrown outside
  ArchiveReader reader;
};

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

TarStream::TarStream(CompressedInput input, const std::string& archive_name, std::uint64_t size,
                     std::string_view stage_text, bool inflate_ahead)
    : name(archive_name), total(size), stage(stage_text) {
  if (inflate_ahead) {
    ahead.emplace(std::move(input), archive_name);
  } else {
    gzip.emplace(std::move(input), archive_name);
  }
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

// A fingerprint of the members' headers, so the second pass can tell that
// it read the archive that the first pass checked.
struct HeaderDigest : CheckedMembers {
  HeaderDigest() { hash = 14695981039346656037u; }  // FNV-1a

  void add(std::string_view bytes) {
    for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
    hash = (hash ^ 0xff) * 1099511628211u;  // a separator no name holds
  }
  void add(const Header& header) {
    add(header.name);
    add(header.link);
    add(std::to_string(static_cast<int>(header.kind)) + ":" + std::to_string(header.size));
    ++count;
  }
  // The data is counted as the reader hands it out, block by block, not
  // from what headers claim: a hard link can carry data, and a sparse
  // member's map can hold more than its declared size.
  void add_data(std::size_t length) { data_bytes += length; }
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

// The second pass, over the archive open at `fd`: writes every member at
// the place the checks approved, never at its stored name. The checks run
// again as it goes, so even an archive that changed since the first pass
// writes nothing through a link.
void write_members(const fs::path& target_dir, int fd, const std::string& name,
                   std::uint64_t size, const CheckedMembers& checked) {
  const fs::path root = resolved_root(target_dir);
  ActivityScope activity;
  TreeWriter writer(root);
  MemberChecks checks{root, -1, {}, {}};
  // Inflating on one core while the files are written on the other.
  TarStream stream(read_compressed_file(fd, name), name, size, "Extracting archive\u2026", true);
  const std::string changed = "archive changed while it was extracted: '" + name + "'";
  HeaderDigest digest;
  while (archive_entry* entry = next_header(stream)) {
    const Header header = header_of(entry);
    Approved approved;
    try {
      approved = check_member(checks, header);
    } catch (const Failure&) {
      throw Failure(changed);
    }
    digest.add(header);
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
  if (!(static_cast<const CheckedMembers&>(digest) == checked)) throw Failure(changed);
  // Directories get their modes and times here, after their contents.
  writer.finish();
}

}  // namespace

// The first pass: checks every member as it streams by, and reads every
// data block, so that an unsafe or damaged archive fails before anything
// is written.
CheckedMembers check_archive_members(CompressedInput input, const std::string& name,
                                     const fs::path& target_dir, std::uint64_t size,
                                     std::string_view stage) {
  const fs::path root = resolved_root(target_dir);
  FileHandle root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) throw_path_error("cannot extract into", target_dir.string(), errno);
  MemberChecks checks{root, root_fd.get(), {}, {}};
  TarStream stream(std::move(input), name, size, stage, false);
  HeaderDigest digest;
  while (archive_entry* entry = next_header(stream)) {
    const Header header = header_of(entry);
    check_member(checks, header);
    digest.add(header);
    read_data(stream, [&digest](const void*, std::size_t length, la_int64_t) { digest.add_data(length); });
  }
  return digest;
}

void safe_extract_tar(const fs::path& archive_path, const fs::path& target_dir,
                      const CheckedMembers& checked) {
  FileHandle file;
  const std::uint64_t size = open_archive(archive_path, file);
  write_members(target_dir, file.get(), archive_path.string(), size, checked);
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
  write_members(target_dir, file.get(), name, size, checked);
}

}  // namespace vorlen
