#include "install/safe_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/activity.h"
#include "core/archive_failures.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "core/gzip_reader.h"
#include "core/space_budget.h"
#include "install/any_order.h"
#include "install/archive_segments.h"
#include "install/checked_write.h"
#include "install/member_checks.h"
#include "install/member_digest.h"
#include "install/member_header.h"
#include "install/safe_extract_testing.h"
#include "install/segment_write.h"
#include "install/tar_stream.h"
#include "install/tree_writer.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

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

// The second pass, over the archive open at `fd`, on this thread and one
// inflating ahead: writes every member at the place the checks approved,
// never at its stored name. The checks run again as it goes, so even an
// archive that changed since the first pass writes nothing through a link.
void write_members(const fs::path& root, int fd, const std::string& name, std::uint64_t size,
                   const CheckedMembers& checked, SpaceBudget& budget) {
  TreeWriter writer(root, &budget);
  TarStream stream(name, size, EXTRACTING, std::in_place_type<InflateAhead>,
                   read_compressed_file(fd, name), name);
  write_checked_members(stream, root, checked, writer,
                        [&writer](archive_entry* entry, const Header& header, const Approved& approved) {
                          writer.begin_member(tree_member(entry, header, approved));
                          return true;
                        });
  // Directories get their modes and times here, after their contents.
  writer.finish();
}

// The second pass: segments side by side when the check pass made them,
// else the whole archive in one stream.
void write_archive_members(const fs::path& target_dir, int fd, const std::string& name,
                           std::uint64_t size, const CheckedMembers& checked) {
  const fs::path root = resolved_root(target_dir);
  // The room was checked before; the budget sees what other programs take
  // meanwhile.
  SpaceBudget budget(target_dir, "the extracted archive", SpaceRemedy::set_tmpdir);
  ActivityScope activity;
  if (checked.segments.size() > 1) {
    write_members_in_segments(root, fd, name, size, checked, budget);
  } else {
    write_members(root, fd, name, size, checked, budget);
  }
}

// The first component of a member's name that names something ("." and
// empty ones do not), or nothing for a name of the target itself.
std::optional<std::string> top_level_name(const std::string& member) {
  std::size_t start = 0;
  while (start < member.size()) {
    std::size_t end = member.find('/', start);
    if (end == std::string::npos) end = member.size();
    const std::string_view part(member.data() + start, end - start);
    if (!part.empty() && part != ".") return std::string(part);
    start = end + 1;
  }
  return std::nullopt;
}

// Adds the top-level name of `member` to `names` when it is new there.
void note_top_level(std::vector<std::string>& names, const std::string& member) {
  const std::optional<std::string> name = top_level_name(member);
  if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
}

// The size of a tar header and of the end-of-archive block.
constexpr std::uint64_t TAR_BLOCK = 512;

// A tar archive ends with a block of zeros after its last member. The
// reader also takes data that simply stops after a member as a whole
// archive, and so would take an archive cut where one gzip member ends and
// the next begins (each part is well-formed gzip): only that block shows
// the writer finished. Every writer we know of (GNU tar, libarchive,
// Python's tarfile) writes it.
void require_end_of_archive(const TarStream& stream, const std::string& name) {
  const auto end_of_members = static_cast<std::uint64_t>(archive_read_header_position(stream.reader.get()));
  if (std::get<RecordedInflate>(stream.source).gzip.produced() < end_of_members + TAR_BLOCK)
    throw_unreadable_archive(name, "the tar data stops without its end-of-archive block");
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
  TarStream stream(name, size, stage, std::in_place_type<RecordedInflate>, std::move(input), name,
                   recorder);
  CheckedMembers checked;
  while (archive_entry* entry = next_header(stream)) {
    const Header header = header_of(entry);
    any_order.add(header, check_member(checks, header));
    note_top_level(checked.top_level, header.name);
    recorder.at_member(static_cast<std::uint64_t>(archive_read_header_position(stream.reader.get())));
    add_header(recorder.digest(), header);
    // The next header comes after this member's data, unless its size
    // counts holes that the archive does not hold. A plain file's data may
    // be split between segments: each part is written at its offset.
    if (archive_entry_sparse_count(entry) == 0 && header.size > 0) {
      const auto data_begin = static_cast<std::uint64_t>(archive_filter_bytes(stream.reader.get(), 0));
      recorder.member_data(data_begin, data_begin + static_cast<std::uint64_t>(header.size),
                           header.kind == MemberKind::regular);
    }
    read_data(stream, [&](const void*, std::size_t length, la_int64_t) { recorder.add_data(length); });
  }
  require_end_of_archive(stream, name);
  // The whole archive's digest is its segments' joined.
  static_cast<MemberDigest&>(checked) = recorder.whole();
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
