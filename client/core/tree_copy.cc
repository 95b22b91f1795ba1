#include "core/tree_copy.h"
#include "core/tree_copy_testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/activity.h"
#include "core/data_copy.h"
#include "core/directory_listing.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "core/file_tree.h"
#include "core/free_space.h"
#include "core/interrupt.h"
#include "core/space_budget.h"
#include "core/worker.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

constexpr char COPY_STAGE[] = "Copying across file systems\u2026";

// Files opened and waiting for a thread to copy their data, at most: enough
// that a run of small files keeps every thread busy, few enough that their
// descriptors stay far below any limit.
constexpr std::size_t FILES_QUEUED = 64;

// How often the walking thread reports the bytes copied while it waits for
// the last files' copies.
constexpr auto REPORT_PERIOD = std::chrono::milliseconds(100);

std::atomic<unsigned> posed_copy_threads{0};

int open_directory(const fs::path& p) {
  int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_path_error("cannot open", p.string(), errno);
  return fd;
}

// Grants the owner the `wanted` permission bits on the entry `name` of
// `dir_fd` for as long as it lives, when its `mode` lacks them, and puts
// the mode back after. A tree being moved is the process's own, but its
// modes came from an archive: a directory of mode 0000 or 0500 must still
// be read to be copied, and the copy takes the mode as it was.
class OwnerAccess {
 public:
  OwnerAccess(int dir_fd, const std::string& name, mode_t mode, mode_t wanted, const fs::path& shown)
      : dir_fd_(dir_fd), name_(name), mode_(mode & 07777) {
    if ((mode_ & wanted) == wanted || geteuid() == 0) return;
    if (fchmodat(dir_fd_, name_.c_str(), mode_ | wanted, AT_SYMLINK_NOFOLLOW) != 0)
      throw_path_error("cannot set mode of", shown.string(), errno);
    lifted_ = true;
  }
  ~OwnerAccess() noexcept {
    // A mode that cannot be put back leaves nothing to do here; the result
    // is tested only because fortified builds insist on it.
    if (lifted_ && fchmodat(dir_fd_, name_.c_str(), mode_, AT_SYMLINK_NOFOLLOW) != 0) {
    }
  }
  OwnerAccess(const OwnerAccess&) = delete;
  OwnerAccess& operator=(const OwnerAccess&) = delete;

 private:
  int dir_fd_;
  std::string name_;
  mode_t mode_;
  bool lifted_ = false;
};

// What a tree holds: the bytes of its regular files, each hard-linked file
// counted once, and the number of its entries.
struct TreeSize {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
  std::map<std::pair<dev_t, ino_t>, bool> linked_seen;
};

void measure_entry_at(int dir_fd, const std::string& name, const fs::path& shown, TreeSize& size) {
  throw_if_interrupted();
  struct stat st {};
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw_path_error("cannot read", shown.string(), errno);
  ++size.entries;
  if (S_ISREG(st.st_mode)) {
    if (st.st_nlink > 1 && !size.linked_seen.try_emplace({st.st_dev, st.st_ino}, true).second) return;
    size.bytes += static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    OwnerAccess access(dir_fd, name, st.st_mode, S_IRUSR | S_IXUSR, shown);
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_path_error("cannot open", shown.string(), errno);
    DirStream dir = stream_of(fd, shown);
    for (const std::string& child : names_in(dir.get(), shown))
      measure_entry_at(dirfd(dir.get()), child, shown / child, size);
  }
}

// A regular file made in the copy whose data is still to come: both ends
// open, and what the copy takes from the original once its data is in.
struct FileToCopy {
  FileHandle in;
  FileHandle out;
  struct stat st {};
  fs::path from;
  fs::path to;
};

using FileChannel = Channel<std::unique_ptr<FileToCopy>>;

// What one copy of a tree carries along. The walking thread alone reads and
// writes `copied` and `files`; the threads copying data share the rest.
struct CopyState {
  // The first copy made of each multiply linked file, by device and inode.
  std::map<std::pair<dev_t, ino_t>, fs::path> copied;
  // Where files go for a thread to copy their data; none when no thread
  // started and the walking thread copies them itself.
  FileChannel* files = nullptr;
  CopyWays ways;
  SharedProgress progress;  // bytes copied so far
  std::uint64_t total_bytes = 0;
  // Each file's data is counted before it is copied, so the copy stops
  // short of the destination's reserve.
  SpaceBudget* budget = nullptr;
};

void report_progress(const CopyState& state) {
  report_activity(COPY_STAGE, state.progress.consumed.load(), state.total_bytes);
}

// Gives the copy `name` in `dir_fd` (open as `fd`, or -1 for a link) the
// owner and group of the original, as a rename would keep them. Only root
// may; anyone else's copy is theirs.
void copy_owner(int fd, int dir_fd, const std::string& name, const struct stat& st, const fs::path& to) {
  if (geteuid() != 0) return;
  const int status = fd >= 0 ? fchown(fd, st.st_uid, st.st_gid)
                             : fchownat(dir_fd, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
  if (status != 0) throw_path_error("cannot set owner of", to.string(), errno);
}

std::string read_link_at(int dir_fd, const std::string& name, const fs::path& from) {
  std::vector<char> target(256);
  for (;;) {
    const ssize_t length = readlinkat(dir_fd, name.c_str(), target.data(), target.size());
    if (length < 0) throw_path_error("cannot read link", from.string(), errno);
    if (static_cast<std::size_t>(length) < target.size())
      return std::string(target.data(), static_cast<std::size_t>(length));
    target.resize(target.size() * 2);
  }
}

// Copies the data of `file`, then gives the copy the original's owner, mode
// and times, and closes it; `advanced` counts the bytes and may stop it.
void complete_file(FileToCopy& file, CopyState& state, const CopyAdvanced& advanced) {
  const SpaceBudget::Pending pending = state.budget != nullptr
                                          ? state.budget->spend(static_cast<std::uint64_t>(file.st.st_size))
                                          : SpaceBudget::Pending();
  copy_file_data(file.in.get(), file.out.get(), static_cast<std::uint64_t>(file.st.st_size), file.from,
                 file.to, state.ways, advanced);
  // The owner first: a change of owner clears the set-ID bits of the mode.
  copy_owner(file.out.get(), -1, {}, file.st, file.to);
  if (fchmod(file.out.get(), file.st.st_mode & 07777) != 0)
    throw_path_error("cannot set mode of", file.to.string(), errno);
  const timespec times[2] = {file.st.st_atim, file.st.st_mtim};
  if (futimens(file.out.get(), times) != 0) throw_path_error("cannot set times of", file.to.string(), errno);
  // A write the file system accepted late fails here.
  if (!file.out.close()) throw_path_error("cannot write", file.to.string(), errno);
}

// Copies the entry `name` of `src_dir` to `dst_name` in `dst_dir` and, for a
// directory, everything below it, as a rename would leave it: links are
// recreated with their stored target; files hard-linked to each other
// (links too) stay one file; owners stay (as root); directories get their
// owner, mode and times after their contents. A regular file is made here,
// so its other names can link to it at once, and its data goes to a
// copying thread.
void copy_entry_at(int src_dir, const std::string& name, const fs::path& from, int dst_dir,
                   const std::string& dst_name, const fs::path& to, CopyState& state) {
  throw_if_interrupted();
  struct stat st {};
  if (fstatat(src_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw_path_error("cannot read", from.string(), errno);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  // A file of several names, a symbolic link included, is copied once;
  // its other names become links to the copy.
  if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && st.st_nlink > 1) {
    auto [first, is_new] = state.copied.try_emplace({st.st_dev, st.st_ino}, to);
    if (!is_new) {
      if (linkat(AT_FDCWD, first->second.c_str(), dst_dir, dst_name.c_str(), 0) != 0)
        throw_path_error("cannot link", to.string(), errno);
      return;
    }
  }
  if (S_ISLNK(st.st_mode)) {
    if (symlinkat(read_link_at(src_dir, name, from).c_str(), dst_dir, dst_name.c_str()) != 0)
      throw_path_error("cannot create link", to.string(), errno);
    copy_owner(-1, dst_dir, dst_name, st, to);
    if (utimensat(dst_dir, dst_name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      throw_path_error("cannot set times of", to.string(), errno);
  } else if (S_ISDIR(st.st_mode)) {
    if (mkdirat(dst_dir, dst_name.c_str(), 0700) != 0)
      throw_path_error("cannot create directory", to.string(), errno);
    OwnerAccess access(src_dir, name, st.st_mode, S_IRUSR | S_IXUSR, from);
    int src_fd = openat(src_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (src_fd < 0) throw_path_error("cannot open", from.string(), errno);
    DirStream source = stream_of(src_fd, from);
    FileHandle dst(openat(dst_dir, dst_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dst.get() < 0) throw_path_error("cannot open", to.string(), errno);
    for (const std::string& child : names_in(source.get(), from))
      copy_entry_at(dirfd(source.get()), child, from / child, dst.get(), child, to / child, state);
    // Files' data written later changes nothing of the directory itself.
    copy_owner(dst.get(), -1, dst_name, st, to);
    if (fchmod(dst.get(), st.st_mode & 07777) != 0)
      throw_path_error("cannot set mode of", to.string(), errno);
    if (futimens(dst.get(), times) != 0) throw_path_error("cannot set times of", to.string(), errno);
  } else if (S_ISREG(st.st_mode)) {
    auto file = std::make_unique<FileToCopy>();
    {
      OwnerAccess access(src_dir, name, st.st_mode, S_IRUSR, from);
      file->in.reset(openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (file->in.get() < 0) throw_path_error("cannot read", from.string(), errno);
    file->out.reset(
        openat(dst_dir, dst_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file->out.get() < 0) throw_path_error("cannot create", to.string(), errno);
    file->st = st;
    file->from = from;
    file->to = to;
    if (state.files != nullptr) {
      state.files->send(std::move(file));
    } else {
      complete_file(*file, state, [&state](std::uint64_t bytes) {
        state.progress.consumed += bytes;
        report_progress(state);
        throw_if_interrupted();
      });
    }
  }
  // Sockets, FIFOs and devices do not belong in a bottle.
  report_progress(state);
}

// Copies files' data as they come from the walk until it has made them all.
void copy_files(FileChannel& files, CopyState& state, const Crew& crew) {
  const CopyAdvanced advanced = [&state, &crew](std::uint64_t bytes) {
    state.progress.consumed += bytes;
    crew.throw_if_stopped();
  };
  while (std::optional<std::unique_ptr<FileToCopy>> file = files.receive())
    complete_file(**file, state, advanced);
}

// copy_entry_at for the whole tree, with threads copying files' data while
// this one walks; returns once every file is complete.
void copy_root(int src_dir, const std::string& name, const fs::path& from, int dst_dir,
               const std::string& dst_name, const fs::path& to, CopyState& state) {
  Crew crew;
  FileChannel files(crew, FILES_QUEUED);
  Workers workers(crew);
  const unsigned posed = posed_copy_threads.load();
  const unsigned threads = posed != 0 ? posed : usable_cpus();
  for (unsigned i = 0; i < threads; ++i) {
    if (!workers.start([&files, &state, &crew] { copy_files(files, state, crew); })) break;
  }
  // Without a thread, this one copies each file as it comes.
  if (workers.size() > 0) state.files = &files;
  copy_entry_at(src_dir, name, from, dst_dir, dst_name, to, state);
  files.close();
  workers.join_while([&state] { report_progress(state); }, REPORT_PERIOD);
  report_progress(state);
}

}  // namespace

void copy_tree(const fs::path& from, const fs::path& to, const fs::path& room_in) {
  const auto [from_parent, from_name] = split_parent(from);
  const auto [to_parent, to_name] = split_parent(to);
  FileHandle from_dir(open_directory(from_parent));
  FileHandle to_dir(open_directory(to_parent));
  struct stat st {};
  if (fstatat(to_dir.get(), to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    throw_path_error("cannot copy", from.string(), EEXIST);
  // The copy's size is known before it starts: a tree that cannot fit
  // fails at once, before a byte is written.
  TreeSize size;
  measure_entry_at(from_dir.get(), from_name, from, size);
  const fs::path room_at = room_in.empty() ? to_parent : room_in;
  require_space(room_at, size.bytes + size.entries * SPACE_PER_ENTRY, "the copy");
  SpaceBudget budget(room_at, "the copy", SpaceRemedy::none, size.bytes);
  // A half-made copy must not stay behind. The guard outlives the threads,
  // which are joined before it removes anything.
  TreeGuard partial;
  partial.arm(to);
  CopyState state;
  state.total_bytes = size.bytes;
  state.budget = &budget;
  report_progress(state);
  copy_root(from_dir.get(), from_name, from, to_dir.get(), to_name, to, state);
  partial.release();
  end_activity();
}

void move_tree(const fs::path& from, const fs::path& to, const fs::path& room_in) {
  if (rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) throw_path_error("cannot move", from.string(), errno);
  copy_tree(from, to, room_in);
  remove_tree(from);
}

// Declared only beside the tests: the program itself starts one thread per
// usable CPU.
void set_copy_threads_for_testing(unsigned count) { posed_copy_threads.store(count); }

}  // namespace vorlen
