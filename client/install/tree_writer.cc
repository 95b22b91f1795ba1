#include "install/tree_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "core/errors.h"
#include "core/file_handle.h"
#include "core/newer_calls.h"
#include "core/owner_ids.h"
#include "core/space_budget.h"
#include "core/write_all.h"

namespace vorlen {

namespace {

// Everything the writer creates starts private to the user and gets its
// stored mode when complete; directories stay writable until finish().
constexpr mode_t DIRECTORY_WHILE_WRITING = 0700;
// Directories that the archive implies but does not hold.
constexpr mode_t IMPLIED_DIRECTORY = 0755;
constexpr mode_t STORED_BITS = 01777;  // never set-user-ID or set-group-ID
// Writeback of a file's data is started every WRITEBACK_STEP bytes written,
// and for the rest of it at its end when that is WRITEBACK_TAIL or more.
constexpr std::uint64_t WRITEBACK_STEP = 8u << 20;
constexpr std::uint64_t WRITEBACK_TAIL = 64u << 10;

const int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string_view leaf_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether `prefix` is `path` or a leading part of it by whole components.
bool is_leading_part(std::string_view prefix, std::string_view path) {
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// The process's umask without changing it even for a moment, which another
// thread creating files would notice.
std::optional<mode_t> read_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return std::nullopt;
}

}  // namespace

std::string_view parent_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

TreeWriter::TreeWriter(const std::filesystem::path& root, SpaceBudget* budget) : budget_(budget) {
  root_fd_ = ::open(root.c_str(), DIRECTORY_FLAGS);
  if (root_fd_ < 0) throw_path_error("cannot extract into", root.string(), errno);
  euid_ = ::geteuid();
  egid_ = ::getegid();
  as_root_ = euid_ == 0;
  // What a new file gets without a chown: the process's ids, unless a
  // set-group-ID root hands down its group (and its subdirectories do too).
  struct stat st {};
  if (::fstat(root_fd_, &st) != 0) throw_path_error("cannot extract into", root.string(), errno);
  inherits_group_ = (st.st_mode & S_ISGID) != 0;
  if (std::optional<mode_t> mask = read_umask()) {
    umask_ = *mask;
    umask_known_ = true;
  }
}

TreeWriter::~TreeWriter() noexcept {
  if (file_fd_ >= 0 && !file_shared_) ::close(file_fd_);
  close_directories_to(0);
  if (root_fd_ >= 0) ::close(root_fd_);
}

void TreeWriter::fail(int errnum) const {
  throw Failure("cannot extract '" + name_ + "': " + std::strerror(errnum));
}

void TreeWriter::close_directories_to(std::size_t depth) noexcept {
  while (open_directories_.size() > depth) {
    ::close(open_directories_.back().fd);
    open_directories_.pop_back();
  }
}

// Opens the directory `path` below the root (created with its parents when
// `create` is set), without following any link. The caller owns the result.
int TreeWriter::open_below_root(std::string_view path, bool create) {
  std::string wanted(path);
  if (have_openat2_) {
    // One call that the kernel keeps below the root and off every link.
    int fd = open_beneath(root_fd_, wanted.c_str(), DIRECTORY_FLAGS);
    if (fd >= 0) return fd;
    if (call_refused(errno)) have_openat2_ = false;
    else if (errno != ENOENT || !create) fail(errno);
  }
  // One component at a time, each refusing a link: the walk where openat2
  // is refused, and the way to create what is missing.
  int current = root_fd_;
  std::size_t start = 0;
  while (start <= wanted.size()) {
    std::size_t slash = wanted.find('/', start);
    if (slash == std::string::npos) slash = wanted.size();
    const std::string component = wanted.substr(start, slash - start);
    int next = ::openat(current, component.c_str(), DIRECTORY_FLAGS);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current, component.c_str(), IMPLIED_DIRECTORY) == 0 || errno == EEXIST)
        next = ::openat(current, component.c_str(), DIRECTORY_FLAGS);
    }
    const int saved = errno;
    if (current != root_fd_) ::close(current);
    if (next < 0) fail(saved);
    current = next;
    start = slash + 1;
  }
  return current;
}

// The directory that holds `path`, opened once and kept while members keep
// landing in it or below it.
int TreeWriter::open_parent(std::string_view path) {
  std::string_view parent = parent_of(path);
  if (parent.empty()) {
    close_directories_to(0);
    return root_fd_;
  }
  std::size_t keep = 0;
  while (keep < open_directories_.size() && is_leading_part(open_directories_[keep].path, parent)) ++keep;
  close_directories_to(keep);
  if (!open_directories_.empty() && open_directories_.back().path == parent)
    return open_directories_.back().fd;
  int fd = -1;
  if (open_directories_.empty()) {
    fd = open_below_root(parent, true);
  } else {
    // Below the deepest one open: one step when members come in tree order.
    const OpenDirectory& base = open_directories_.back();
    std::string rest(parent.substr(base.path.size() + 1));
    if (rest.find('/') == std::string::npos) {
      fd = ::openat(base.fd, rest.c_str(), DIRECTORY_FLAGS);
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(base.fd, rest.c_str(), IMPLIED_DIRECTORY) != 0 && errno != EEXIST) fail(errno);
        fd = ::openat(base.fd, rest.c_str(), DIRECTORY_FLAGS);
      }
      if (fd < 0) fail(errno);
    } else {
      fd = open_below_root(parent, true);
    }
  }
  open_directories_.push_back(OpenDirectory{std::string(parent), fd});
  return fd;
}

// Removes what stands at `leaf` so a member can take its place, as tar
// does; a directory only when it is empty.
void TreeWriter::make_room(int parent, std::string_view path) {
  const std::string name(leaf_of(path));
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno);
  // A directory removed here is no longer one to keep open.
  if (S_ISDIR(st.st_mode)) {
    std::size_t keep = 0;
    while (keep < open_directories_.size() && !is_leading_part(path, open_directories_[keep].path)) ++keep;
    close_directories_to(keep);
  }
  if (::unlinkat(parent, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) fail(errno);
  if (S_ISDIR(st.st_mode)) {
    std::erase_if(directory_fixes_, [path](const DirectoryFix& fix) { return fix.path == path; });
  }
}

void TreeWriter::create_file(int parent, std::string_view path) {
  const std::string name(leaf_of(path));
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  file_fd_ = ::openat(parent, name.c_str(), flags, perm_ & 0777);
  if (file_fd_ < 0 && errno == EEXIST) {
    make_room(parent, path);
    file_fd_ = ::openat(parent, name.c_str(), flags, perm_ & 0777);
  }
  if (file_fd_ < 0) fail(errno);
}

// Owner and group as stored, only for root: anyone else owns what they write.
void TreeWriter::apply_owner(int fd, int parent, std::string_view leaf) {
  if (!as_root_) return;
  if (uid_ == euid_ && gid_ == egid_ && !inherits_group_) return;  // already so
  int status = fd >= 0 ? ::fchown(fd, uid_, gid_)
                       : ::fchownat(parent, std::string(leaf).c_str(), uid_, gid_, AT_SYMLINK_NOFOLLOW);
  if (status != 0) fail(errno);
}

void TreeWriter::begin_member(const TreeMember& member) {
  name_ = std::string(member.name);
  kind_ = member.kind;
  perm_ = member.perm & STORED_BITS;
  // Only bits the umask would drop need a chmod after creation.
  needs_chmod_ = !umask_known_ || (perm_ & ~0777) != 0 || (perm_ & umask_) != 0;
  times_[0] = member.atime ? *member.atime : timespec{0, UTIME_OMIT};
  times_[1] = member.mtime;
  file_size_ = member.size;
  written_end_ = 0;
  writeback_from_ = 0;
  uid_ = member.uid;
  gid_ = member.gid;
  if (as_root_) {
    if (!member.user.empty()) {
      auto [it, fresh] = user_ids_.try_emplace(std::string(member.user), member.uid);
      if (fresh) {
        if (std::optional<uid_t> id = user_id(it->first)) it->second = *id;
      }
      uid_ = it->second;
    }
    if (!member.group.empty()) {
      auto [it, fresh] = group_ids_.try_emplace(std::string(member.group), member.gid);
      if (fresh) {
        if (std::optional<gid_t> id = group_id(it->first)) it->second = *id;
      }
      gid_ = it->second;
    }
  }

  // The root is the caller's own directory (the install's private working
  // area): a "./" member never changes its mode or times. A mode of 0555 or
  // 0000 there would keep the bottle from being moved out of it.
  if (member.path == ".") {
    if (member.kind != MemberKind::directory) fail(EEXIST);
    return;
  }
  const int parent = open_parent(member.path);
  const std::string leaf(leaf_of(member.path));
  switch (member.kind) {
    case MemberKind::directory: {
      if (::mkdirat(parent, leaf.c_str(), DIRECTORY_WHILE_WRITING) != 0) {
        if (errno != EEXIST) fail(errno);
        struct stat st {};
        if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno);
        if (!S_ISDIR(st.st_mode)) {
          make_room(parent, member.path);
          if (::mkdirat(parent, leaf.c_str(), DIRECTORY_WHILE_WRITING) != 0) fail(errno);
        }
      }
      directory_fixes_.push_back(
          DirectoryFix{std::string(member.path), perm_, {times_[0], times_[1]}, uid_, gid_});
      return;
    }
    case MemberKind::regular:
      create_file(parent, member.path);
      return;
    case MemberKind::symlink: {
      const std::string target(member.link);
      if (::symlinkat(target.c_str(), parent, leaf.c_str()) != 0) {
        if (errno != EEXIST) fail(errno);
        make_room(parent, member.path);
        if (::symlinkat(target.c_str(), parent, leaf.c_str()) != 0) fail(errno);
      }
      apply_owner(-1, parent, leaf);
      if (::utimensat(parent, leaf.c_str(), times_, AT_SYMLINK_NOFOLLOW) != 0) fail(errno);
      return;
    }
    case MemberKind::hardlink: {
      if (member.size > 0) fail(EINVAL);
      // The target's directory is opened on its own: the open directories
      // follow the member's path, not the target's.
      std::string_view target_dir = parent_of(member.link);
      FileHandle owned;
      int from = root_fd_;
      if (!target_dir.empty()) {
        owned.reset(open_below_root(target_dir, false));
        from = owned.get();
      }
      const std::string target_leaf(leaf_of(member.link));
      // Flags 0: a link to a symbolic link links the link itself.
      if (::linkat(from, target_leaf.c_str(), parent, leaf.c_str(), 0) != 0) {
        if (errno != EEXIST) fail(errno);
        make_room(parent, member.path);
        if (::linkat(from, target_leaf.c_str(), parent, leaf.c_str(), 0) != 0) fail(errno);
      }
      // The linked file keeps its bytes, mode and times: a link carries
      // no data (the checks refuse an archive whose links do).
      return;
    }
    case MemberKind::other:
      break;
  }
  fail(EPERM);  // the checks refuse these before anything is written
}

void TreeWriter::write_data(const void* data, std::size_t size, std::uint64_t offset) {
  if (file_fd_ < 0) return;  // a member without a file takes no data
  const SpaceBudget::Pending pending = budget_ != nullptr ? budget_->spend(size) : SpaceBudget::Pending();
  if (int error = write_all(file_fd_, data, size, offset); error != 0) fail(error);
  written_end_ = std::max(written_end_, offset + size);
  if (written_end_ - writeback_from_ >= WRITEBACK_STEP) start_writeback();
}

// The install flushes the whole tree to disk before it takes the bottle's
// name. Writeback of a large file's data is started while the rest of the
// archive is still being written, so that flush finds little left to wait
// for. Only a hint: the kernel may do less and nothing depends on it.
// Small files are left to the flush: one call each costs more than it saves.
void TreeWriter::start_writeback() {
  ::sync_file_range(file_fd_, static_cast<off_t>(writeback_from_),
                    static_cast<off_t>(written_end_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
  writeback_from_ = written_end_;
}

void TreeWriter::end_member() {
  if (file_fd_ < 0) return;
  if (written_end_ - writeback_from_ >= WRITEBACK_TAIL) start_writeback();
  if (file_shared_) {  // a part of a file another writer completes
    file_fd_ = -1;
    file_shared_ = false;
    return;
  }
  FileHandle file(file_fd_);
  file_fd_ = -1;
  // A sparse file's last hole is no block of data: the size says it.
  if (written_end_ < file_size_ && ::ftruncate(file.get(), static_cast<off_t>(file_size_)) != 0)
    fail(errno);
  complete(file);
}

// Owner, mode and times of the file open at `file`, whose fields are set,
// then its close.
void TreeWriter::complete(FileHandle& file) {
  apply_owner(file.get(), -1, {});
  if (needs_chmod_ && ::fchmod(file.get(), perm_) != 0) fail(errno);
  if (::futimens(file.get(), times_) != 0) fail(errno);
  // A late write error of the file shows up at its close.
  if (!file.close()) fail(errno);
}

std::shared_ptr<TreeWriter::SharedFile> TreeWriter::share_file() {
  auto shared = std::make_shared<SharedFile>();
  shared->file.reset(file_fd_);
  file_shared_ = true;
  shared->name = name_;
  shared->perm = perm_;
  shared->needs_chmod = needs_chmod_;
  shared->times[0] = times_[0];
  shared->times[1] = times_[1];
  shared->uid = uid_;
  shared->gid = gid_;
  return shared;
}

void TreeWriter::continue_file(const SharedFile& file, std::uint64_t offset) {
  name_ = file.name;
  kind_ = MemberKind::regular;
  file_fd_ = file.file.get();
  file_shared_ = true;
  written_end_ = offset;
  writeback_from_ = offset;
}

void TreeWriter::complete_file(SharedFile& file) {
  name_ = file.name;
  perm_ = file.perm;
  needs_chmod_ = file.needs_chmod;
  times_[0] = file.times[0];
  times_[1] = file.times[1];
  uid_ = file.uid;
  gid_ = file.gid;
  complete(file.file);
}

std::vector<TreeWriter::DirectoryFix> TreeWriter::take_directory_fixes() {
  return std::exchange(directory_fixes_, {});
}

void TreeWriter::add_directory_fixes(std::vector<DirectoryFix> fixes) {
  directory_fixes_.insert(directory_fixes_.end(), std::make_move_iterator(fixes.begin()),
                          std::make_move_iterator(fixes.end()));
}

void TreeWriter::finish() {
  close_directories_to(0);
  // Deepest first: a directory closed to writing or searching is changed
  // only once nothing below it remains to do.
  auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };
  std::stable_sort(directory_fixes_.begin(), directory_fixes_.end(),
                   [&](const DirectoryFix& a, const DirectoryFix& b) { return depth(a.path) > depth(b.path); });
  for (const DirectoryFix& fix : directory_fixes_) {
    name_ = fix.path;
    FileHandle directory(open_below_root(fix.path, false));
    if (directory.get() < 0) fail(errno);
    uid_ = fix.uid;
    gid_ = fix.gid;
    apply_owner(directory.get(), -1, {});
    if (::fchmod(directory.get(), fix.perm) != 0) fail(errno);
    if (::futimens(directory.get(), fix.times) != 0) fail(errno);
    if (!directory.close()) fail(errno);
  }
  directory_fixes_.clear();
}

}  // namespace vorlen
