#include "core/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <utility>

#include "core/errors.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void raise(const std::string& what, const fs::path& p, const std::error_code& ec) {
  throw_path_error(what, p.string(), ec.value());
}

void copy_times(const struct stat& st, const fs::path& to) {
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw_path_error("cannot set times of", to.string(), errno);
}

// The first copy made of each multiply linked file, by device and inode.
using CopiedFiles = std::map<std::pair<dev_t, ino_t>, fs::path>;

// Copies one entry and, for a directory, everything below it. Links are
// recreated with their stored target; files hard-linked to each other stay
// one file; directories get their mode and times after their contents.
void copy_entry(const fs::path& from, const fs::path& to, CopiedFiles& copied) {
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0) throw_path_error("cannot read", from.string(), errno);
  std::error_code ec;
  if (S_ISLNK(st.st_mode)) {
    fs::create_symlink(fs::read_symlink(from), to, ec);
    if (ec) raise("cannot create link", to, ec);
  } else if (S_ISDIR(st.st_mode)) {
    if (mkdir(to.c_str(), 0700) != 0) throw_path_error("cannot create directory", to.string(), errno);
    for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
      copy_entry(entry.path(), to / entry.path().filename(), copied);
    }
    if (chmod(to.c_str(), st.st_mode & 07777) != 0)
      throw_path_error("cannot set mode of", to.string(), errno);
  } else if (S_ISREG(st.st_mode)) {
    if (st.st_nlink > 1) {
      auto [first, is_new] = copied.try_emplace({st.st_dev, st.st_ino}, to);
      if (!is_new) {
        if (link(first->second.c_str(), to.c_str()) != 0)
          throw_path_error("cannot link", to.string(), errno);
        return;
      }
    }
    fs::copy_file(from, to, ec);
    if (ec) raise("cannot copy", from, ec);
    if (chmod(to.c_str(), st.st_mode & 07777) != 0)
      throw_path_error("cannot set mode of", to.string(), errno);
  } else {
    return;  // sockets, FIFOs and devices are not part of a bottle
  }
  copy_times(st, to);
}

}  // namespace

void remove_tree(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw_path_error("cannot remove", p.string(), errno);
  }
  if (S_ISDIR(st.st_mode)) {
    // A read-only directory keeps its entries; open it up first.
    if ((st.st_mode & 0700) != 0700) chmod(p.c_str(), 0700);
    std::error_code ec;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      remove_tree(it->path());
    }
    if (ec) raise("cannot list", p, ec);
    if (rmdir(p.c_str()) != 0) throw_path_error("cannot remove", p.string(), errno);
    return;
  }
  if (unlink(p.c_str()) != 0 && errno != ENOENT) throw_path_error("cannot remove", p.string(), errno);
}

void move_tree(const fs::path& from, const fs::path& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) throw_path_error("cannot move", from.string(), errno);
  try {
    CopiedFiles copied;
    copy_entry(from, to, copied);
  } catch (...) {
    std::error_code ignored;
    try {
      remove_tree(to);
    } catch (...) {
    }
    throw;
  }
  remove_tree(from);
}

}  // namespace vorlen
