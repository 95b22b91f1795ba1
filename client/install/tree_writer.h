// Writing an extracted tree below one directory through directory
// descriptors: no name is ever resolved through a symbolic link or out of
// that directory, and every failed or short write is a failure.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/file_handle.h"
#include "install/member_kind.h"

namespace vorlen {

class SpaceBudget;

// One member as the writer gets it, its names already checked. Paths are
// relative to the root, folded, without a trailing "/"; "." is the root.
struct TreeMember {
  std::string_view path;
  MemberKind kind = MemberKind::other;
  std::string_view link;  // symbolic link: stored target; hard link: path of the target
  std::string_view name;  // the member's name as stored, for messages
  mode_t perm = 0;
  timespec mtime{};
  std::optional<timespec> atime;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string_view user;   // owner's name, preferred to `uid` when known here
  std::string_view group;  // group's name, preferred to `gid` when known here
  std::uint64_t size = 0;  // bytes of data that follow
};

// The part of a member path before its last "/"; empty for a top-level name.
std::string_view parent_of(std::string_view path);

// Creates members below `root` in archive order. Modes and times of
// directories are applied by finish(), deepest first, after their contents;
// `root` itself keeps its own. One writer is used by one thread at a time;
// several may write one tree side by side, each its own members.
// Owner and group are restored only when running as root; set-user-ID and
// set-group-ID bits are never restored.
class TreeWriter {
 public:
  // Writes below `root`; every byte of data is counted by `budget`, when
  // one is given, so the tree stops short of its file system's reserve.
  explicit TreeWriter(const std::filesystem::path& root, SpaceBudget* budget = nullptr);
  ~TreeWriter() noexcept;
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;

  // Creates the member; a regular file is then open for write_data until
  // end_member.
  void begin_member(const TreeMember& member);
  // Writes one block of the open file's data at `offset`.
  void write_data(const void* data, std::size_t size, std::uint64_t offset);
  // Completes the member begun last: the rest of the file, its mode and times.
  void end_member();

  // A regular file whose data several writers of the tree write, each its
  // own part at its offset, side by side. One writer begins it as any
  // member and hands it over open with share_file() as soon as it exists,
  // then writes its own part; the others write theirs between
  // continue_file() and end_member(); one completes it with complete_file()
  // once every part is written.
  struct SharedFile {
    FileHandle file;
    std::string name;  // as stored, for messages
    mode_t perm = 0;
    bool needs_chmod = false;
    timespec times[2]{};
    uid_t uid = 0;
    gid_t gid = 0;
  };
  // Hands over the file begun last, open and not yet complete; this writer
  // goes on writing its part until end_member(), which leaves it open.
  std::shared_ptr<SharedFile> share_file();
  // Opens `file` for write_data from `offset` on, until end_member().
  void continue_file(const SharedFile& file, std::uint64_t offset);
  // Gives `file` its owner, mode and times, and closes it.
  void complete_file(SharedFile& file);
  // Applies the directories' modes and times; the tree is complete after it.
  void finish();

  // A directory whose mode and times are applied at the end.
  struct DirectoryFix {
    std::string path;
    mode_t perm;
    timespec times[2];
    uid_t uid;
    gid_t gid;
  };
  // Hands over the directories begun so far, for another writer of the same
  // tree to finish: writers that share a tree finish it in one.
  std::vector<DirectoryFix> take_directory_fixes();
  // Takes on directories begun by another writer, as if begun here now.
  void add_directory_fixes(std::vector<DirectoryFix> fixes);

 private:
  // One open directory along the path of the current member.
  struct OpenDirectory {
    std::string path;
    int fd;
  };

  int open_parent(std::string_view path);
  SpaceBudget* budget_ = nullptr;
  int open_below_root(std::string_view path, bool create);
  void close_directories_to(std::size_t depth) noexcept;
  void create_file(int parent, std::string_view path);
  void make_room(int parent, std::string_view path);
  void start_writeback();
  void apply_owner(int fd, int parent, std::string_view leaf);
  void complete(FileHandle& file);
  [[noreturn]] void fail(int errnum) const;

  int root_fd_ = -1;
  uid_t euid_ = 0;
  gid_t egid_ = 0;
  bool as_root_ = false;
  bool inherits_group_ = false;
  bool have_openat2_ = true;
  mode_t umask_ = 0;
  bool umask_known_ = false;
  std::vector<OpenDirectory> open_directories_;
  std::vector<DirectoryFix> directory_fixes_;
  std::unordered_map<std::string, uid_t> user_ids_;
  std::unordered_map<std::string, gid_t> group_ids_;

  // The member begun last.
  std::string name_;
  MemberKind kind_ = MemberKind::other;
  int file_fd_ = -1;
  bool file_shared_ = false;  // file_fd_ belongs to a SharedFile
  std::uint64_t file_size_ = 0;
  std::uint64_t written_end_ = 0;
  std::uint64_t writeback_from_ = 0;  // where the data not yet sent to disk begins
  mode_t perm_ = 0;
  bool needs_chmod_ = false;
  timespec times_[2]{};
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace vorlen
