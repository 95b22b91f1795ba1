// The writing passes' loop over the members of an archive: each is checked
// again as it comes and against what the check pass saw, then handed to
// the tree writer.
#pragma once

#include <archive_entry.h>

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>

#include "install/member_checks.h"
#include "install/member_digest.h"
#include "install/member_header.h"
#include "install/tar_stream.h"
#include "install/tree_writer.h"

namespace vorlen {

// The member as the tree writer gets it, at the place the checks approved.
TreeMember tree_member(archive_entry* entry, const Header& header, const Approved& approved);

// Decides what becomes of a member that a writing pass reads: creates it
// through the writer and says true when its data is to be written there.
using MemberStart = std::function<bool(archive_entry*, const Header&, const Approved&)>;

// The writing passes' loop over `stream`, members landing below `root`:
// every member is checked again as it comes (one the checks now refuse
// fails with changed_text) and against `expected`, the digest of what the
// check pass saw, so that nothing is written that the check did not pass,
// nor more data than it counted. With `cut`, the stream stops inside the
// data of its last member, a file, at that offset in the file: `at_cut`
// runs once that member is begun, before any of its data is written, and
// the member is left begun in `writer`, its part written.
void write_checked_members(TarStream& stream, const std::filesystem::path& root,
                           const MemberDigest& expected, TreeWriter& writer,
                           const MemberStart& start, std::optional<std::uint64_t> cut = {},
                           const std::function<void()>& at_cut = {});

}  // namespace vorlen
