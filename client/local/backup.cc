#include "local/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/activity.h"
#include "core/defaults.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "core/free_space.h"
#include "core/interrupt.h"
#include "core/leftovers.h"
#include "core/paths.h"
#include "core/scoped_temp.h"
#include "core/space_budget.h"
#include "core/write_all.h"
#include "local/archive_reader.h"
#include "local/steady_read.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

struct WriterFree {
  void operator()(archive* a) const noexcept { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};
struct ResolverFree {
  void operator()(archive_entry_linkresolver* r) const noexcept { archive_entry_linkresolver_free(r); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;
struct DirClose {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};

std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// A write to the archive failed with `errnum`. When the disk is full and the
// place was the system temporary directory, the diagnostic says how to
// choose another one.
[[noreturn]] void throw_write_error(const std::string& archive_path, int errnum,
                                   bool in_system_temp_dir) {
  if (in_system_temp_dir && (errnum == ENOSPC || errnum == EDQUOT))
    throw Failure("cannot write '" + archive_path + "': [Errno " + std::to_string(errnum) + "] " +
                  std::strerror(errnum) + "; set TMPDIR to a directory with more room");
  throw_path_error("cannot write", archive_path, errnum);
}

// What a tree below `directory` holds: the sizes of its regular files, each
// hard-linked file once, and the number of its entries. The bytes are the
// total for progress reports, and both bound the archive's size. What it
// cannot read is left to the packing walk, which reports it.
struct TreeTotals {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};

TreeTotals totals_below(const fs::path& directory) {
  TreeTotals totals;
  std::set<std::pair<dev_t, ino_t>> linked;
  std::error_code ec;
  fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    ++totals.entries;
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_nlink > 1 && !linked.emplace(st.st_dev, st.st_ino).second) continue;
    totals.bytes += static_cast<std::uint64_t>(st.st_size);
  }
  return totals;
}

// The most an archive of such a tree can take: each entry's header, a pax
// header for long names and the padding of its data (2 KiB in all), the
// tar trailer, and what deflate adds to data it cannot shrink (5 bytes per
// stored block of 64 KiB, plus the gzip members' own headers), rounded up
// generously. Checked before packing, so that a backup that cannot fit
// fails at once rather than after filling the disk.
std::uint64_t largest_archive(const TreeTotals& totals) {
  const std::uint64_t tar = totals.bytes + (totals.entries + 1) * 2048 + 1024;
  return tar + tar / 4096 + (std::uint64_t{1} << 20);
}

// A small file is read whole into the packing's buffer.
static_assert(CHUNK_SIZE >= STEADY_READ_LIMIT);

// One packing run: the archive being written and what the walk needs.
struct Packer {
  archive* writer;
  archive* disk;
  archive_entry_linkresolver* resolver;
  GzipWriter* gzip;  // null once the packing is abandoned
  std::string archive_path;
  std::vector<std::pair<dev_t, ino_t>> left_out;  // the archive itself, and the file it replaces
  std::vector<char> buffer;
  std::string stage;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_total = 0;
  // A failure of the compressing side, carried across libarchive's C code
  // and thrown again on this side of it.
  std::exception_ptr gzip_failure;

  [[noreturn]] void write_failed() const {
    if (gzip_failure) std::rethrow_exception(gzip_failure);
    if (int errnum = archive_errno(writer); errnum != 0)
      throw_path_error("cannot write", archive_path, errnum);
    const char* message = archive_error_string(writer);
    throw Failure("cannot write '" + archive_path + "': " + (message ? message : "unknown error"));
  }

  // Files of several names whose first name was packed, so that a later
  // name, stored as a link to the first, is not read.
  std::set<std::pair<dev_t, ino_t>> linked_seen;
  // The second whole read of a small file that might be changing.
  std::vector<char> second_read;

  void pack(const fs::path& source, const std::string& name, const struct stat& st, int attempt = 0);
  void pack_again(const fs::path& source, const std::string& name, int attempt);
  void pack_directory(const fs::path& source, const std::string& name, const struct stat& st, int attempt);
  void pack_link(const fs::path& source, const std::string& name, const struct stat& st, int attempt);
  void pack_file(const fs::path& source, const std::string& name, int attempt);
  void pack_small(const fs::path& source, const std::string& name, int fd, const struct stat& opened,
                  bool changing);
  void pack_streamed(const fs::path& source, const std::string& name, int fd, const struct stat& opened,
                     bool changing);
  void store_small(const fs::path& source, const std::string& name, int fd, struct stat st,
                   const char* data, std::uint64_t size);
  bool write_header(const fs::path& source, const std::string& name, const struct stat& st, int fd,
                    const std::string* link_target = nullptr);
  ContentDigest write_body(const fs::path& source, int fd, std::uint64_t size);
};

// Writes the header of one entry; true when the file's content follows it,
// false for everything else, including later names of a hard-linked file.
// A symbolic link's header carries `link_target`, the target as read.
bool Packer::write_header(const fs::path& source, const std::string& name, const struct stat& st,
                          int fd, const std::string* link_target) {
  EntryPtr entry(archive_entry_new());
  archive_entry_copy_pathname(entry.get(), name.c_str());
  archive_entry_copy_sourcepath(entry.get(), source.c_str());
  if (link_target != nullptr) {
    // libarchive would read the target again, into a buffer of the length
    // lstat gave, cutting a target that grew meanwhile.
    archive_entry_copy_stat(entry.get(), &st);
    if (const char* user = archive_read_disk_uname(disk, st.st_uid)) archive_entry_copy_uname(entry.get(), user);
    if (const char* group = archive_read_disk_gname(disk, st.st_gid)) archive_entry_copy_gname(entry.get(), group);
    archive_entry_copy_symlink(entry.get(), link_target->c_str());
  } else if (archive_read_disk_entry_from_file(disk, entry.get(), fd, &st) < ARCHIVE_WARN) {
    const char* message = archive_error_string(disk);
    throw Failure("cannot read '" + source.string() + "': " + (message ? message : "unknown error"));
  }
  archive_entry* linked = entry.get();
  archive_entry* spare = nullptr;
  archive_entry_linkify(resolver, &linked, &spare);
  EntryPtr spare_owner(spare);  // the tar strategy never hands one back
  if (archive_write_header(writer, linked) < ARCHIVE_WARN) write_failed();
  return S_ISREG(st.st_mode) && archive_entry_hardlink(linked) == nullptr &&
         archive_entry_size(linked) > 0;
}

[[noreturn]] void throw_changed(const fs::path& source) {
  throw Failure("cannot read '" + source.string() + "': the file changed while it was packed");
}

// The change time alone moves when a file gets or loses a name (a rename
// over it unlinks it) or a mode: the content may be the same.
bool same_change_time(const struct stat& before, const struct stat& after) {
  return after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

// Streams `size` bytes of the open file in bounded pieces and returns
// their digest. A file that shrank since its header was written fails
// here; what a longer or rewritten one holds is judged after the last
// byte.
ContentDigest Packer::write_body(const fs::path& source, int fd, std::uint64_t size) {
  ContentDigest digest;
  std::uint64_t remaining = size;
  while (remaining > 0) {
    throw_if_interrupted();
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    ssize_t got = read(fd, buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_path_error("cannot read", source.string(), errno);
    }
    if (got == 0) throw Failure("cannot read '" + source.string() + "': the file shrank while it was packed");
    if (archive_write_data(writer, buffer.data(), static_cast<std::size_t>(got)) != got) write_failed();
    digest.add(buffer.data(), static_cast<std::size_t>(got));
    remaining -= static_cast<std::uint64_t>(got);
    bytes_read += static_cast<std::uint64_t>(got);
    report_activity(stage, bytes_read, bytes_total);
  }
  if (archive_write_finish_entry(writer) < ARCHIVE_WARN) write_failed();
  return digest;
}

// Writes `size` bytes at `data`, read from the open file `fd`, as the
// member `name`, with the other details of `st`.
void Packer::store_small(const fs::path& source, const std::string& name, int fd, struct stat st,
                         const char* data, std::uint64_t size) {
  st.st_size = static_cast<off_t>(size);
  if (!write_header(source, name, st, fd)) return;
  if (archive_write_data(writer, data, static_cast<std::size_t>(size)) != static_cast<la_ssize_t>(size))
    write_failed();
  if (archive_write_finish_entry(writer) < ARCHIVE_WARN) write_failed();
}

// A small file is read whole before its header is written, under a read
// lease. One at rest (`changing` false) goes in as read when it still
// looks as it did before the read. One that might be changing, or that a
// write, a rename, a new name or a writer (the lease broken) may have
// touched since, is read again until two whole reads in a row agree, and
// that copy goes in; or until two reads agree on the bytes the file held
// as the first of them began, when it is longer now: a log appended to
// goes in as it was at that moment.
void Packer::pack_small(const fs::path& source, const std::string& name, int fd,
                        const struct stat& opened, bool changing) {
  const std::uint64_t expected = static_cast<std::uint64_t>(opened.st_size);
  std::uint64_t length = 0;
  bool writer_came = false;
  {
    // Held for the read alone: a writer opening the file waits that long.
    const ReadLease lease(fd);
    changing = changing || lease.refused();
    length = read_whole(fd, buffer, expected, source.string());
    writer_came = lease.broken();
  }
  bytes_read += std::min<std::uint64_t>(length, buffer.size());
  report_activity(stage, bytes_read, bytes_total);
  struct stat seen {};
  if (fstat(fd, &seen) != 0) throw_path_error("cannot read", source.string(), errno);
  if (!changing && !writer_came && length == expected && !content_changed(opened, seen) &&
      same_change_time(opened, seen))
    return store_small(source, name, fd, seen, buffer.data(), length);
  // The file as the read held in `buffer` began.
  struct stat began = opened;
  second_read.resize(buffer.size());
  for (int reads = 1; reads < STEADY_READ_TRIES; ++reads) {
    struct stat next {};
    if (fstat(fd, &next) != 0) throw_path_error("cannot read", source.string(), errno);
    const std::uint64_t again = read_whole(fd, second_read, length, source.string());
    struct stat now {};
    if (fstat(fd, &now) != 0) throw_path_error("cannot read", source.string(), errno);
    if (again == length && again <= buffer.size() && again == static_cast<std::uint64_t>(now.st_size) &&
        std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(again), second_read.begin()))
      return store_small(source, name, fd, now, buffer.data(), length);
    // Appends leave the earlier bytes as they were: when both reads found
    // the file's bytes of that moment at its start, it held exactly those.
    const std::uint64_t then = static_cast<std::uint64_t>(began.st_size);
    if (then <= buffer.size() && length >= then && again >= then &&
        static_cast<std::uint64_t>(now.st_size) >= then &&
        std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(then), second_read.begin()))
      return store_small(source, name, fd, began, buffer.data(), then);
    buffer.swap(second_read);
    length = again;
    began = next;
  }
  throw_changed(source);
}

// A large file (or a later name of a hard-linked one) streams into the
// archive behind its header, at the size it had when opened. It must still
// look as it did before: the same size and modification time, or longer
// (a log appended to), which leaves what was sent the file's content at
// the moment its read began if its first bytes are still the ones sent.
// One that grew, that might be changing, or whose change time or writers
// say it might have been, is read again up to that size and the digest
// must be the first read's.
void Packer::pack_streamed(const fs::path& source, const std::string& name, int fd,
                           const struct stat& opened, bool changing) {
  if (!write_header(source, name, opened, fd)) return;
  const std::uint64_t size = static_cast<std::uint64_t>(opened.st_size);
  const ContentDigest first = write_body(source, fd, size);
  struct stat after {};
  if (fstat(fd, &after) != 0) throw_path_error("cannot read", source.string(), errno);
  if (changed_beyond_growth(opened, after)) throw_changed(source);
  if (!changing && !content_changed(opened, after) && same_change_time(opened, after) &&
      !held_for_writing(fd))
    return;
  const ContentDigest second = digest_from_start(fd, buffer, size, source.string());
  if (fstat(fd, &after) != 0) throw_path_error("cannot read", source.string(), errno);
  if (second != first || changed_beyond_growth(opened, after)) throw_changed(source);
}

// Packs what the name `source` holds now, after what was listed or opened
// there gave way to another kind of entry; gone is left out. A name that
// keeps changing its kind fails.
void Packer::pack_again(const fs::path& source, const std::string& name, int attempt) {
  struct stat now {};
  if (lstat(source.c_str(), &now) != 0) {
    if (errno == ENOENT) return;
    throw_path_error("cannot read", source.string(), errno);
  }
  if (attempt >= 3) throw Failure("cannot read '" + source.string() + "': it was replaced while it was packed");
  pack(source, name, now, attempt + 1);
}

// A regular file, whatever file holds the name when it is opened: one put
// there by a rename since the listing is packed as it is, one removed is
// left out.
void Packer::pack_file(const fs::path& source, const std::string& name, int attempt) {
  // Taken before the file's times are looked at, so that a write after
  // the look moves them past anything the rule calls old.
  const timespec start = read_start_time();
  // Without waiting: the walk saw a regular file, but a FIFO or device
  // may hold the name by now, whose open could block for ever.
  FileHandle file(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Another holder's lease (a file server's delegation): the break it
  // began is waited for, by the kernel's bound.
  if (file.get() < 0 && errno == EWOULDBLOCK) file.reset(open_when_lease_breaks(source.string()));
  if (file.get() < 0) {
    if (errno == ENOENT) return;
    if (errno == ELOOP) return pack_again(source, name, attempt);
    throw_path_error("cannot read", source.string(), errno);
  }
  struct stat opened {};
  if (fstat(file.get(), &opened) != 0) throw_path_error("cannot read", source.string(), errno);
  if (!S_ISREG(opened.st_mode)) {
    file.reset(-1);
    return pack_again(source, name, attempt);
  }
  const std::pair<dev_t, ino_t> id(opened.st_dev, opened.st_ino);
  if (std::find(left_out.begin(), left_out.end(), id) != left_out.end()) return;
  const bool later_name = opened.st_nlink > 1 && !linked_seen.insert(id).second;
  if (!later_name && static_cast<std::uint64_t>(opened.st_size) <= STEADY_READ_LIMIT)
    pack_small(source, name, file.get(), opened, too_recent(opened, start));
  else
    pack_streamed(source, name, file.get(), opened, might_be_changing(file.get(), opened, start));
}

// A symbolic link, its target read whole whatever its length is now.
void Packer::pack_link(const fs::path& source, const std::string& name, const struct stat& st,
                       int attempt) {
  std::vector<char> target(std::max<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 256));
  for (;;) {
    const ssize_t length = readlink(source.c_str(), target.data(), target.size());
    if (length < 0) {
      if (errno == ENOENT) return;
      if (errno == EINVAL) return pack_again(source, name, attempt);  // no longer a link
      throw_path_error("cannot read", source.string(), errno);
    }
    if (static_cast<std::size_t>(length) < target.size()) {
      const std::string as_read(target.data(), static_cast<std::size_t>(length));
      struct stat link = st;
      link.st_size = static_cast<off_t>(as_read.size());
      write_header(source, name, link, -1, &as_read);
      return;
    }
    target.resize(target.size() * 2);
  }
}

// A directory, then each child in byte order with all of its contents
// before the next. It is opened without following a link, and listed
// before its header is written: one removed since it was seen is left out
// whole. A btrfs subvolume below the bottle is a directory like any other
// (its own device does not stop the walk): it is part of the bottle, as
// the removal of a bottle takes it too.
void Packer::pack_directory(const fs::path& source, const std::string& name, const struct stat& st,
                            int attempt) {
  // The bottle itself, the one name without a "/", may be a link to its
  // directory, as the scan follows it; nothing below it is followed.
  const int follow = name.find('/') == std::string::npos ? 0 : O_NOFOLLOW;
  int fd = open(source.c_str(), O_RDONLY | O_DIRECTORY | follow | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    if (errno == ELOOP || errno == ENOTDIR) return pack_again(source, name, attempt);
    throw_path_error("cannot read", source.string(), errno);
  }
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    const int error = errno;
    close(fd);
    throw_path_error("cannot read", source.string(), error);
  }
  const std::unique_ptr<DIR, DirClose> dir(listing);
  std::vector<std::string> children;
  for (;;) {
    throw_if_interrupted();
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) break;
    const std::string child = entry->d_name;
    if (child != "." && child != "..") children.push_back(child);
  }
  if (errno != 0) throw_path_error("cannot read", source.string(), errno);
  write_header(source, name, st, -1);
  // std::string orders bytes as unsigned values: code-point order for UTF-8.
  std::sort(children.begin(), children.end());
  for (const std::string& child : children) {
    const fs::path child_path = source / child;
    struct stat child_st {};
    if (lstat(child_path.c_str(), &child_st) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      throw_path_error("cannot read", child_path.string(), errno);
    }
    pack(child_path, name + "/" + child, child_st);
  }
}

// Writes `source` as `name`. `st` is lstat's view, so a link is stored as
// a link and never entered. What vanishes between the listing and its
// read is left out: the archive shows the tree at a moment it was gone.
void Packer::pack(const fs::path& source, const std::string& name, const struct stat& st, int attempt) {
  throw_if_interrupted();
  // An archive written into the bottle itself must not pack itself.
  if (std::find(left_out.begin(), left_out.end(), std::make_pair(st.st_dev, st.st_ino)) != left_out.end())
    return;
  if (S_ISLNK(st.st_mode)) {
    pack_link(source, name, st, attempt);
  } else if (S_ISREG(st.st_mode)) {
    pack_file(source, name, attempt);
  } else if (S_ISDIR(st.st_mode)) {
    pack_directory(source, name, st, attempt);
  }
  // Sockets, FIFOs and device nodes are not part of a Wine prefix, and the
  // install refuses such members; they are left out.
}

// libarchive hands the tar stream here; it goes on to the gzip writer. No
// exception may cross libarchive's C frames, so a failure is kept and
// thrown again once libarchive has returned.
la_ssize_t write_to_gzip(archive* writer, void* client, const void* data, size_t size) {
  auto* packer = static_cast<Packer*>(client);
  if (packer->gzip == nullptr || packer->gzip_failure) return -1;
  try {
    packer->gzip->write(data, size);
    return static_cast<la_ssize_t>(size);
  } catch (...) {
    packer->gzip_failure = std::current_exception();
    archive_set_error(writer, 0, "the compressed stream failed");
    return -1;
  }
}

// The private files of packings begin with this, so a later run can find
// those that a killed packing left.
constexpr char PACKING_PREFIX[] = ".vorlen-packing-";

// Added to a private name for the moment the archive's name is made.
constexpr char SECOND_NAME_SUFFIX[] = "~";

// True for a name of the archives' shape: "{directory}-{%Y%m%d-%H%M%S}.tar.gz".
bool is_archive_name(std::string_view name) {
  constexpr std::string_view stamp = "-dddddddd-dddddd.tar.gz";
  if (name.size() <= stamp.size()) return false;
  const std::string_view tail = name.substr(name.size() - stamp.size());
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = tail[i] >= '0' && tail[i] <= '9';
    if (stamp[i] == 'd' ? !digit : tail[i] != stamp[i]) return false;
  }
  return true;
}

// Gives the finished private file at `private_path` the archive's name as
// a second one: a link made under a private name, then renamed onto
// `archive_path`, so the file never has a name that no lock marks, and a
// link planted under the archive's name is replaced rather than followed.
// False where the file system refuses hard links; nothing was changed.
bool link_archive_name(const std::string& private_path, const fs::path& archive_path) {
  const std::string second = private_path + SECOND_NAME_SUFFIX;
  if (link(private_path.c_str(), second.c_str()) != 0) {
    if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK) return false;
    throw_path_error("cannot write", archive_path.string(), errno);
  }
  TempFile second_name(second);
  if (rename(second.c_str(), archive_path.c_str()) != 0)
    throw_path_error("cannot write", archive_path.string(), errno);
  second_name.keep();
  return true;
}

// A new private file (mode 0600) next to where the archive will be, named
// after it when the name fits, and marked in use while `handle` (or a
// duplicate) is open. Exclusive creation never goes through a link planted
// under that name.
std::string create_private_file(const fs::path& directory, const std::string& file_name,
                                FileHandle& handle) {
  const std::string prefix = PACKING_PREFIX;
  const std::size_t suffixes = 7 + sizeof SECOND_NAME_SUFFIX - 1;
  const std::string private_name = prefix.size() + file_name.size() + suffixes <= NAME_MAX
                                       ? prefix + file_name + ".XXXXXX"
                                       : prefix + "XXXXXX";
  // A cleanup by another run may take the file between its creation and
  // its mark; then another is made.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = (directory / private_name).string();
    handle.reset(mkostemp(path.data(), O_CLOEXEC));
    if (handle.get() < 0) return {};
    if (mark_in_use(handle.get(), path)) return path;
  }
  handle.reset(-1);
  errno = EAGAIN;
  return {};
}

// Removes `path` only while it names the file open at `fd`: another packing
// of the same bottle in the same second renames its own archive onto the
// same name.
void unlink_if_same_file(const fs::path& path, int fd) noexcept {
  struct stat own {};
  struct stat named {};
  if (fstat(fd, &own) != 0 || lstat(path.c_str(), &named) != 0) return;
  if (own.st_dev == named.st_dev && own.st_ino == named.st_ino) unlink(path.c_str());
}

}  // namespace

PackedArchive::~PackedArchive() noexcept {
  if (!kept_) unlink_if_same_file(path_, in_use_.get());
  // The mark goes after the archive: a run killed in between leaves only
  // a private file, which the next one removes.
  if (!mark_.empty()) unlink(mark_.c_str());
}

void remove_abandoned_packings(const fs::path& directory) {
  // The other names of an abandoned private file are the archive it
  // became; only names of the archives' shape go with it. A name of
  // another shape that a user gave the same file stays.
  remove_unused(directory, PACKING_PREFIX, S_IFREG, is_archive_name);
}

PackedArchive create_bottle_backup(const BottleRecord& bottle, const std::optional<fs::path>& output_dir,
                                   const GzipOptions& compression) {
  const fs::path source = bottle.path;
  const std::string top_name = final_component(bottle.path);
  // The bottle itself may be a link to its directory, as the scan follows it.
  struct stat top {};
  if (stat(source.c_str(), &top) != 0) throw_path_error("cannot read", source.string(), errno);
  if (!S_ISDIR(top.st_mode)) throw Failure("cannot pack '" + source.string() + "': not a directory");

  const fs::path directory = output_dir ? *output_dir : large_temp_dir();
  const std::string file_name = bottle.directory + "-" + local_timestamp() + ".tar.gz";
  const fs::path archive_path = directory / file_name;
  const bool in_system_temp_dir = !output_dir;

  // The archive is written under a private name and renamed onto its own
  // only when complete: no other user can read it meanwhile, a link planted
  // under the final name is replaced rather than followed, and a failure
  // leaves nothing under either name.
  FileHandle output;
  const std::string private_path = create_private_file(directory, file_name, output);
  if (output.get() < 0) throw_write_error(archive_path.string(), errno, in_system_temp_dir);
  TempFile partial(private_path);
  // mkostemp's mode is subject to the umask; the archive's is not.
  if (fchmod(output.get(), S_IRUSR | S_IWUSR) != 0)
    throw_path_error("cannot write", archive_path.string(), errno);

  Packer packer{nullptr, nullptr, nullptr, nullptr, archive_path.string(), {},
                std::vector<char>(CHUNK_SIZE), "Creating backup for " + bottle.directory + "...",
                0, 0, nullptr, {}, {}};
  struct stat st {};
  if (fstat(output.get(), &st) != 0) throw_path_error("cannot write", archive_path.string(), errno);
  packer.left_out.emplace_back(st.st_dev, st.st_ino);
  // A former archive of the same name inside the bottle is about to be
  // replaced; it is not packed either.
  if (lstat(archive_path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    packer.left_out.emplace_back(st.st_dev, st.st_ino);

  const TreeTotals totals = totals_below(source);
  const SpaceRemedy remedy = in_system_temp_dir ? SpaceRemedy::set_tmpdir : SpaceRemedy::none;
  const std::uint64_t largest = largest_archive(totals);
  require_space(directory, largest, "the archive", remedy);
  SpaceBudget budget(directory, "the archive", remedy, largest);

  ActivityScope activity;
  packer.bytes_total = totals.bytes;
  report_activity(packer.stage, 0, packer.bytes_total);

  const int fd = output.get();
  GzipWriter gzip(
      [fd, &archive_path, in_system_temp_dir, &budget](const std::uint8_t* data, std::size_t size) {
        const SpaceBudget::Pending pending = budget.spend(size);
        if (int error = write_all(fd, data, size); error != 0)
          throw_write_error(archive_path.string(), error, in_system_temp_dir);
      },
      compression);
  packer.gzip = &gzip;

  std::unique_ptr<archive, WriterFree> writer(archive_write_new());
  ArchiveReader disk(archive_read_disk_new());
  std::unique_ptr<archive_entry_linkresolver, ResolverFree> resolver(archive_entry_linkresolver_new());
  if (!writer || !disk || !resolver) throw Failure("cannot set up the archive writer: out of memory");
  // Freeing a writer that was not closed closes it, and the tar trailer it
  // then writes into an archive being abandoned must go nowhere.
  struct StopWriting {
    Packer& packer;
    ~StopWriting() { packer.gzip = nullptr; }
  } stop_writing{packer};
  packer.writer = writer.get();
  packer.disk = disk.get();
  packer.resolver = resolver.get();

  // The tar stream goes unfiltered to the gzip writer, in 64 KiB pieces,
  // its end not padded beyond the tar trailer.
  if (archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(writer.get(), 65536) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(writer.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(writer.get(), &packer, nullptr, write_to_gzip, nullptr, nullptr) !=
          ARCHIVE_OK)
    packer.write_failed();
  archive_entry_linkresolver_set_strategy(resolver.get(), archive_format(writer.get()));
  if (archive_read_disk_set_standard_lookup(disk.get()) != ARCHIVE_OK ||
      archive_read_disk_set_behavior(disk.get(), ARCHIVE_READDISK_NO_XATTR | ARCHIVE_READDISK_NO_ACL |
                                                     ARCHIVE_READDISK_NO_FFLAGS |
                                                     ARCHIVE_READDISK_NO_SPARSE) != ARCHIVE_OK)
    throw Failure("cannot set up the disk reader");

  packer.pack(source, top_name, top);

  // The tar strategy defers no link, but whatever the resolver still holds
  // is released before the archive is closed.
  for (;;) {
    archive_entry* left = nullptr;
    archive_entry* spare = nullptr;
    archive_entry_linkify(resolver.get(), &left, &spare);
    EntryPtr left_owner(left), spare_owner(spare);
    if (left == nullptr) break;
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK || packer.gzip_failure) packer.write_failed();
  gzip.finish();
  // The lock stays with the file for as long as the archive is in use.
  FileHandle in_use(fcntl(output.get(), F_DUPFD_CLOEXEC, 0));
  if (in_use.get() < 0) throw_path_error("cannot write", archive_path.string(), errno);
  if (!output.close()) throw_write_error(archive_path.string(), errno, in_system_temp_dir);
  throw_if_interrupted();
  if (link_archive_name(private_path, archive_path)) {
    partial.keep();
    return PackedArchive(archive_path, private_path, in_use.release());
  }
  // Without hard links the archive goes unmarked: no later run could tell
  // it from a user's file of that name, so none removes it.
  if (rename(private_path.c_str(), archive_path.c_str()) != 0)
    throw_path_error("cannot write", archive_path.string(), errno);
  partial.keep();
  return PackedArchive(archive_path, "", in_use.release());
}

}  // namespace vorlen
