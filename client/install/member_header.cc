/*
 * Copies what the checks need out of a libarchive entry, so that a Header stays valid once the
 * reader moves on to the next member.
 */
#include "install/member_header.h"

namespace vorlen {

namespace {

// Constructing a std::string from null is undefined, so a missing name becomes "", which
// fold_below refuses.
std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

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

}  // namespace vorlen
