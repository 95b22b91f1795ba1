#include "local/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/defaults.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "core/interrupt.h"
#include "core/paths.h"
#include "core/scoped_temp.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

struct WriterFree {
  void operator()(archive* a) const noexcept { archive_write_free(a); }
};
struct ReaderFree {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};
struct ResolverFree {
  void operator()(archive_entry_linkresolver* r) const noexcept { archive_entry_linkresolver_free(r); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// One packing run: the archive being written and what the walk needs.
struct Packer {
  archive* writer;
  archive* disk;
  archive_entry_linkresolver* resolver;
  std::string archive_path;
  struct stat archive_stat;
  std::vector<char> buffer;

  [[noreturn]] void write_failed() const {
    if (int errnum = archive_errno(writer); errnum != 0)
      throw_path_error("cannot write", archive_path, errnum);
    const char* message = archive_error_string(writer);
    throw Failure("cannot write '" + archive_path + "': " + (message ? message : "unknown error"));
  }

  void pack(const fs::path& source, const std::string& name, const struct stat& st);
  bool write_header(const fs::path& source, const std::string& name, const struct stat& st, int fd);
  void write_body(const fs::path& source, int fd, std::uint64_t size);
};

// Writes the header of one entry; true when the file's content follows it,
// false for everything else, including later names of a hard-linked file.
bool Packer::write_header(const fs::path& source, const std::string& name, const struct stat& st,
                          int fd) {
  EntryPtr entry(archive_entry_new());
  archive_entry_copy_pathname(entry.get(), name.c_str());
  archive_entry_copy_sourcepath(entry.get(), source.c_str());
  if (archive_read_disk_entry_from_file(disk, entry.get(), fd, &st) < ARCHIVE_WARN) {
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

// Streams `size` bytes of the open file in bounded pieces. A file that
// shrank since its header was written fails; one that grew is stored as
// its header says.
void Packer::write_body(const fs::path& source, int fd, std::uint64_t size) {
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
    remaining -= static_cast<std::uint64_t>(got);
  }
  if (archive_write_finish_entry(writer) < ARCHIVE_WARN) write_failed();
}

// Writes `source` as `name`, then, for a directory, each child in byte
// order with all of its contents before the next. `st` is lstat's view, so
// a link is stored as a link and never entered.
void Packer::pack(const fs::path& source, const std::string& name, const struct stat& st) {
  throw_if_interrupted();
  // An archive written into the bottle itself must not pack itself.
  if (st.st_dev == archive_stat.st_dev && st.st_ino == archive_stat.st_ino) return;
  if (S_ISLNK(st.st_mode)) {
    write_header(source, name, st, -1);
  } else if (S_ISREG(st.st_mode)) {
    FileHandle file(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) throw_path_error("cannot read", source.string(), errno);
    struct stat opened {};
    if (fstat(file.get(), &opened) != 0) throw_path_error("cannot read", source.string(), errno);
    if (!S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
      throw Failure("cannot read '" + source.string() + "': it was replaced while it was packed");
    if (write_header(source, name, opened, file.get()))
      write_body(source, file.get(), static_cast<std::uint64_t>(opened.st_size));
  } else if (S_ISDIR(st.st_mode)) {
    write_header(source, name, st, -1);
    std::vector<std::string> children;
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      throw_if_interrupted();
      children.push_back(it->path().filename().string());
    }
    if (ec) throw_path_error("cannot read", source.string(), ec.value());
    // std::string orders bytes as unsigned values: code-point order for UTF-8.
    std::sort(children.begin(), children.end());
    for (const std::string& child : children) {
      const fs::path child_path = source / child;
      struct stat child_st {};
      if (lstat(child_path.c_str(), &child_st) != 0)
        throw_path_error("cannot read", child_path.string(), errno);
      pack(child_path, name + "/" + child, child_st);
    }
  }
  // Sockets, FIFOs and device nodes are not part of a Wine prefix, and the
  // install refuses such members; they are left out.
}

}  // namespace

fs::path create_bottle_backup(const BottleRecord& bottle, const std::optional<fs::path>& output_dir) {
  const fs::path source = bottle.path;
  const std::string top_name = final_component(bottle.path);
  // The bottle itself may be a link to its directory, as the scan follows it.
  struct stat top {};
  if (stat(source.c_str(), &top) != 0) throw_path_error("cannot read", source.string(), errno);
  if (!S_ISDIR(top.st_mode)) throw Failure("cannot pack '" + source.string() + "': not a directory");

  const fs::path directory = output_dir ? *output_dir : system_temp_dir();
  const fs::path archive_path = directory / (bottle.directory + "-" + local_timestamp() + ".tar.gz");

  FileHandle output(open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (output.get() < 0) throw_path_error("cannot write", archive_path.string(), errno);
  // From here on a failure removes what was written.
  TempFile partial(archive_path);

  Packer packer{nullptr, nullptr, nullptr, archive_path.string(), {}, std::vector<char>(CHUNK_SIZE)};
  if (fstat(output.get(), &packer.archive_stat) != 0)
    throw_path_error("cannot write", archive_path.string(), errno);

  std::unique_ptr<archive, WriterFree> writer(archive_write_new());
  std::unique_ptr<archive, ReaderFree> disk(archive_read_disk_new());
  std::unique_ptr<archive_entry_linkresolver, ResolverFree> resolver(archive_entry_linkresolver_new());
  if (!writer || !disk || !resolver) throw Failure("cannot set up the archive writer: out of memory");
  packer.writer = writer.get();
  packer.disk = disk.get();
  packer.resolver = resolver.get();

  if (archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK ||
      archive_write_set_filter_option(writer.get(), "gzip", "compression-level", "9") != ARCHIVE_OK ||
      archive_write_open_fd(writer.get(), output.get()) != ARCHIVE_OK)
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
  if (archive_write_close(writer.get()) != ARCHIVE_OK) packer.write_failed();
  if (!output.close()) throw_path_error("cannot write", archive_path.string(), errno);
  partial.keep();
  return archive_path;
}

}  // namespace vorlen
