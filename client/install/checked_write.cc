/*
 * Replays an archive stream into a tree writer while building a second digest to hold against the
 * one from the check pass. Each header is checked and added to the digest before the `start`
 * callback may create anything, and each data block is counted before it is written. The closing
 * comparison needs the whole stream, so a mismatch found there is thrown after members have
 * already been written.
 */
#include "install/checked_write.h"

#include <string>
#include <string_view>

#include "core/archive_failures.h"
#include "core/errors.h"

namespace vorlen {

namespace fs = std::filesystem;

TreeMember tree_member(archive_entry* entry, const Header& header, const Approved& approved) {
  TreeMember member;
  member.path = approved.path;
  member.kind = header.kind;
  // A hard link takes the path the checks approved; other kinds keep the link text from the
  // header.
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
  // A negative size becomes 0, since the bare cast would turn -1 into the largest 64-bit value.
  member.size = header.size > 0 ? static_cast<std::uint64_t>(header.size) : 0;
  return member;
}

namespace {

// Reads the current member's data up to `cut`, where the stream stops,
// handing each block to `use`.
template <typename Use>
void read_data_to(TarStream& stream, std::uint64_t cut, const std::string& changed, Use use) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  // `reached` is the end of the last block, not a sum of sizes, so gaps between blocks count too.
  // With `cut` 100, blocks 0-59 and 60-99 end the loop without another read, which would run past
  // the stream's end. A block is handed on whole, never trimmed to `cut`.
  for (std::uint64_t reached = 0; reached < cut;) {
    const int status = archive_read_data_block(stream.reader.get(), &block, &size, &offset);
    // A member that ends sooner is no longer the one that was checked.
    if (status == ARCHIVE_EOF) throw Failure(changed);
    check_read(status, stream);
    use(block, size, offset);
    reached = static_cast<std::uint64_t>(offset) + size;
  }
}

}  // namespace

void write_checked_members(TarStream& stream, const fs::path& root, const MemberDigest& expected,
                           TreeWriter& writer, const MemberStart& start,
                           std::optional<std::uint64_t> cut, const std::function<void()>& at_cut) {
  const std::string changed = changed_text(stream.name);
  MemberChecks checks{root, -1, {}, {}};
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
    // Tested before `start`, so a surplus member is never created.
    if (digest.count > expected.count) throw Failure(changed);
    const bool writes_data = start(entry, header, approved);
    auto write = [&](const void* block, std::size_t length, la_int64_t offset) {
      // Never more than the room was checked for, whatever the archive
      // holds now.
      digest.add_data(length);
      // With 10 bytes expected, two blocks of 6 fail at the second, with only 6 written.
      if (digest.data_bytes > expected.data_bytes) throw Failure(changed);
      if (writes_data) writer.write_data(block, length, static_cast<std::uint64_t>(offset));
    };
    if (cut && digest.count == expected.count) {
      // The last member, cut where the next segment goes on with it.
      if (!writes_data || header.kind != MemberKind::regular) throw Failure(changed);
      if (at_cut) at_cut();
      read_data_to(stream, *cut, changed, write);
      // Skips `end_member`, leaving the file open for its remainder, and asks for no further
      // header.
      break;
    }
    read_data(stream, write);
    if (writes_data) writer.end_member();
  }
  // Catches what the running limits cannot, such as a stream with too few members.
  if (digest != expected) throw Failure(changed);
}

}  // namespace vorlen
