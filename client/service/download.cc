#include "service/download.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <random>

#include "core/console.h"
#include "core/activity.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "core/free_space.h"
#include "core/leftovers.h"
#include "core/newer_calls.h"
#include "core/space_budget.h"
#include "core/interrupt.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/write_all.h"
#include "service/gzip_end.h"
#include "service/header_params.h"
#include "service/resume.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

// The last component of a server-offered name; never a path of its own.
std::string last_component_of_offer(const std::string& offered) {
  std::string last;
  std::size_t pos = 0;
  while (pos <= offered.size()) {
    std::size_t end = offered.find('/', pos);
    if (end == std::string::npos) end = offered.size();
    std::string part = offered.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  return last;
}

std::optional<std::string> offered_name(const HttpHead& head) {
  if (auto disposition = head.header("Content-Disposition")) {
    if (auto name = header_param(*disposition, "filename")) return name;
  }
  if (auto type = head.header("Content-Type")) return header_param(*type, "name");
  return std::nullopt;
}

// The offered name as it may land in the user's directory, or empty text
// when it cannot or must not name a file there: a control character (a NUL
// byte, or a newline or escape that would follow the name into every shell
// and listing), a component too long for the file system, "..", or a
// hidden name such as ".bashrc" that a server has no business creating.
std::string usable_offered_name(const HttpHead& head) {
  std::string offered = trim(offered_name(head).value_or(""));
  if (has_control_characters(offered)) return "";
  std::string name = last_component_of_offer(offered);
  if (name.size() > NAME_MAX || name.rfind('.', 0) == 0) return "";
  return name;
}

bool is_existing_directory(const fs::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* file_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  return "not a regular file";
}

[[noreturn]] void refuse_server_named(const fs::path& destination, mode_t mode) {
  throw Failure("will not write the server-named file '" + display_path(destination) + "': it is " +
                file_kind(mode));
}

// The private files of downloads begin with this, so that a later
// download finds those that a killed one left.
constexpr char DOWNLOAD_PREFIX[] = ".vorlen-download-";

// How the file a download writes comes to bear the destination's name.
enum class Naming {
  direct,    // it is the destination: a file made for it, a device, a pipe
  replaces,  // a private file that takes the place of an existing file
  offered,   // a private file that takes the offered name once whole
};

// The file a download writes. A private one is marked in use until it has
// its name. A download that ends early leaves it as the naming says: a
// replacement still takes the destination's name (what arrived stays
// there, as after any failed download), while an offered name is taken
// only by a whole archive, so the private file goes and the same command
// can run again.
class DownloadFile {
 public:
  DownloadFile() = default;
  ~DownloadFile() noexcept {
    if (naming == Naming::replaces) rename(path.c_str(), target.c_str());
    if (naming == Naming::offered) unlink(path.c_str());
  }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  FileHandle handle;  // the file being written
  std::filesystem::path path;    // its name while it is written
  std::filesystem::path target;  // the name it takes in the end
  Naming naming = Naming::direct;
  FileHandle in_use;  // the mark of a private file, held past the close
};

fs::path directory_of(const fs::path& file) {
  return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

// Six letters or digits drawn at random, for a private name.
std::string random_suffix() {
  static constexpr char LETTERS[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof LETTERS - 2);
  std::string suffix(6, '\0');
  for (char& c : suffix) c = LETTERS[pick(source)];
  return suffix;
}

// Makes `file` a new private file beside `target`, named after it where
// the name fits, with the mode a file made under the destination's name
// would get (0666 less the umask). What killed downloads left in that
// directory goes first. Exclusive creation never goes through whatever a
// name already holds. Failures name `destination`.
void create_private_file(DownloadFile& file, const fs::path& target, Naming naming,
                         const fs::path& destination) {
  const fs::path directory = directory_of(target);
  remove_unused(directory, DOWNLOAD_PREFIX, S_IFREG);
  const std::string name = target.filename().string();
  const std::string prefix = DOWNLOAD_PREFIX;
  const std::string stem = prefix.size() + name.size() + 7 <= NAME_MAX ? prefix + name + "." : prefix;
  // A cleanup by another run may take the file between its creation and
  // its mark; then another is made.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path path = directory / (stem + random_suffix());
    file.handle.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.handle.get() < 0) {
      if (errno == EEXIST) continue;
      throw_path_error("cannot write", display_path(destination), errno);
    }
    if (!mark_in_use(file.handle.get(), path)) continue;
    file.in_use.reset(dup(file.handle.get()));
    if (file.in_use.get() < 0) {
      const int error = errno;
      unlink(path.c_str());
      throw_path_error("cannot write", display_path(destination), error);
    }
    file.path = path;
    file.target = target;
    file.naming = naming;
    return;
  }
  throw_path_failure("cannot write", destination, "no private name is free beside it");
}

// Makes `file` the new file `destination`, created under that name by this
// download; false (and errno) when it cannot be.
bool create_new_file(DownloadFile& file, const fs::path& destination, int flags) {
  file.handle.reset(open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | flags, 0666));
  if (file.handle.get() < 0) return false;
  file.path = destination;
  file.target = destination;
  return true;
}

// Gives the private file of a replacement the destination's name now.
void take_name_now(DownloadFile& file, const fs::path& destination) {
  if (rename(file.path.c_str(), file.target.c_str()) != 0)
    throw_path_error("cannot write", display_path(destination), errno);
  file.path = file.target;
  file.naming = Naming::direct;
}

// Whether `size` bytes fit beside `file` on its file system (a link may
// lead to another), leaving the reserve; unknown room passes.
bool fits_beside(const fs::path& file, std::uint64_t size) {
  const std::optional<Room> room = room_at(file);
  if (!room) return true;
  const std::uint64_t reserve = space_reserve(room->size);
  return room->free >= reserve && size <= room->free - reserve;
}

// Checks the room for a download of `size` bytes to `destination` before
// anything is opened. A regular file there is replaced by a new one,
// which needs room beside it; where there is none, and the old file has
// no other name whose bytes it must keep, its own room counts, and the
// new file takes the name at once (returns true) so that it is freed
// before the first byte lands.
bool check_room(const fs::path& destination, std::uint64_t size, SpaceRemedy remedy) {
  struct stat st {};
  if (stat(destination.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    require_space_for_file(destination, size, "the download", remedy);
    return false;
  }
  if (fits_beside(destination, size)) return false;
  if (st.st_nlink != 1) {
    require_space(directory_of(destination), size, "the download", remedy);
    return false;
  }
  require_space_for_file(destination, size, "the download", remedy);
  return true;
}

// The file a symbolic link the user named leads to, whose place the
// download takes; the destination itself when it is no link.
fs::path replaced_file(const fs::path& destination) {
  struct stat st {};
  if (lstat(destination.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return destination;
  std::unique_ptr<char, decltype(&free)> real(realpath(destination.c_str(), nullptr), &free);
  if (!real) throw_path_error("cannot write", display_path(destination), errno);
  return fs::path(real.get());
}

// An existing regular file (seen as `old`) is never written into: a new
// one takes its place, so that its other names keep their bytes. The new
// file keeps the old one's permissions, as a file written over would.
void open_replacement(DownloadFile& file, const fs::path& target, const struct stat& old,
                      bool at_once, const fs::path& destination) {
  create_private_file(file, target, Naming::replaces, destination);
  if (fchmod(file.handle.get(), old.st_mode & 0777) != 0)
    throw_path_error("cannot write", display_path(destination), errno);
  if (at_once) take_name_now(file, destination);
}

// A name the server chose is written only as a regular file: never through
// a link (which could point anywhere), never into a FIFO or device (which
// could block or do harm).
void open_server_named(const fs::path& destination, bool at_once, DownloadFile& file) {
  if (create_new_file(file, destination, O_NOFOLLOW)) return;
  int error = errno;
  FileHandle existing;
  if (error == EEXIST) {
    existing.reset(open(destination.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    error = errno;
  }
  if (existing.get() < 0) {
    struct stat st {};
    if (lstat(destination.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      refuse_server_named(destination, st.st_mode);
    throw_path_error("cannot write", display_path(destination), error);
  }
  struct stat st {};
  if (fstat(existing.get(), &st) != 0) throw_path_error("cannot write", display_path(destination), errno);
  if (!S_ISREG(st.st_mode)) refuse_server_named(destination, st.st_mode);
  open_replacement(file, destination, st, at_once, destination);
}

[[noreturn]] void refuse_taken(const fs::path& destination) {
  struct stat st {};
  if (lstat(destination.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    refuse_server_named(destination, st.st_mode);
  throw Failure("will not replace '" + display_path(destination) +
                "' with the download: the server chose that name, and it is already taken");
}

// A name the server offered lands only where nothing is yet: the user's
// files in that directory are not the server's to replace. The download
// is written under a private name until it is whole.
void open_offered(const fs::path& destination, DownloadFile& file) {
  struct stat st {};
  if (lstat(destination.c_str(), &st) == 0) refuse_taken(destination);
  if (errno != ENOENT) throw_path_error("cannot write", display_path(destination), errno);
  create_private_file(file, destination, Naming::offered, destination);
}

// A destination the user typed is the user's choice, followed as given
// (/dev/stdout included): a device or a pipe is written as it is.
void open_user_named(const fs::path& destination, bool at_once, DownloadFile& file) {
  if (create_new_file(file, destination, 0)) return;
  if (errno != EEXIST) throw_path_error("cannot write", display_path(destination), errno);
  // Opened for writing, not emptied: a file the user may not write is
  // refused as before, and a pipe or device is written directly.
  FileHandle existing(open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (existing.get() < 0) throw_path_error("cannot write", display_path(destination), errno);
  struct stat st {};
  if (fstat(existing.get(), &st) != 0) throw_path_error("cannot write", display_path(destination), errno);
  if (!S_ISREG(st.st_mode)) {
    file.handle.reset(existing.release());
    file.path = destination;
    file.target = destination;
    return;
  }
  open_replacement(file, replaced_file(destination), st, at_once, destination);
}

// Gives the whole download its name. An offered name is taken only while
// it is free, even when something appeared there during the download.
void give_name(DownloadFile& file, const fs::path& destination) {
  if (file.naming == Naming::replaces) {
    take_name_now(file, destination);
    return;
  }
  if (file.naming != Naming::offered) return;
  const char* from = file.path.c_str();
  const char* to = file.target.c_str();
  if (rename_with_flags(from, to, RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) refuse_taken(destination);
    if (!call_refused(errno)) throw_path_error("cannot write", display_path(destination), errno);
    // Without the flag: a second name made by link, which never replaces,
    // else a check and a plain rename where hard links are refused too.
    if (link(from, to) == 0) {
      unlink(from);
    } else if (errno == EEXIST) {
      refuse_taken(destination);
    } else {
      struct stat st {};
      if (lstat(to, &st) == 0) refuse_taken(destination);
      if (rename(from, to) != 0) throw_path_error("cannot write", display_path(destination), errno);
    }
  }
  file.path = file.target;
  file.naming = Naming::direct;
}

// Empties the file for a whole new answer. Only a regular file can be
// emptied; anything else (a pipe the user named) already holds the old
// bytes, and the two versions must not follow each other.
void start_file_over(int fd, const fs::path& destination) {
  struct stat st {};
  if (fstat(fd, &st) != 0) throw_path_error("cannot write", display_path(destination), errno);
  if (!S_ISREG(st.st_mode))
    throw_path_failure("cannot start the download over in", destination, "it is not a regular file");
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
    throw_path_error("cannot write", display_path(destination), errno);
}

// A part sent to a request that asked for the whole archive: it cannot be
// placed in the file, so it is refused before the file is touched.
void refuse_unasked_part(const HttpHead& head) {
  if (head.status == 206)
    throw Failure("the server answered " + std::to_string(head.status) +
                  (head.reason.empty() ? "" : " " + head.reason) +
                  " to a request for the whole archive");
}

// A resumed request was answered with a part of another version than the
// file holds; the download asks for the whole archive again.
struct OtherVersion : Failure {
  OtherVersion()
      : Failure("cannot resume the download: the server sent a part of another version") {}
};

// The last failure of a download that made more than one request, saying
// so, as the same kind of failure.
[[noreturn]] void give_up(std::exception_ptr failure, int requests, int resumed) {
  if (requests <= 1) std::rethrow_exception(failure);
  const std::string context = "gave up after " + std::to_string(requests) + " requests, " +
                              std::to_string(resumed) + " of them resuming the download: ";
  try {
    std::rethrow_exception(failure);
  } catch (const ConnectionError& last) {
    throw ConnectionError(context + last.what());
  } catch (const ConnectionLost& last) {
    throw ConnectionLost(context + last.what());
  } catch (const Failure& last) {
    throw Failure(context + last.what());
  }
}

}  // namespace

DownloadDestination download_destination(const fs::path& output, const HttpHead& head,
                                         std::int64_t archive_id) {
  if (!is_existing_directory(output)) return {output, false};
  std::string name = usable_offered_name(head);
  if (name.empty()) return {output / ("archive-" + std::to_string(archive_id) + ".bin"), true, false};
  return {output / name, true, true};
}

int download_archive(const std::string& base_url, std::int64_t archive_id, const fs::path& output,
                     const ProgressCallback& progress, const DownloadTap* tap,
                     SpaceRemedy space_remedy) {
  notify_progress(progress, "Preparing download\u2026", 0.0);
  HttpRequest request;
  request.url = base_url + "/archives/" + std::to_string(archive_id) + "/download";
  // The archive's own bytes: a server that would compress them again for
  // the transfer must not have its encoding saved in their place.
  const HeaderList plain = {{"Accept-Encoding", "identity"}};
  request.headers = plain;

  // The destination is opened only once a 2xx answer has arrived, so a
  // failed request leaves any existing file untouched.
  fs::path destination;
  DownloadFile file;
  bool opened = false;
  // The length the answers announced; the download succeeds only with
  // exactly that many bytes in the file.
  std::optional<std::uint64_t> total;
  // The length each version was announced with, for answers that carry
  // the same version without announcing it again.
  VersionLengths lengths;
  std::uint64_t received = 0;
  // The furthest the file has reached in the version it holds, where the
  // current attempt began, and the bytes it took the file past the
  // furthest: only those count as progress. Another version counts from 0.
  std::optional<std::string> version;
  std::uint64_t furthest = 0;
  std::uint64_t furthest_before = 0;
  std::uint64_t fresh = 0;
  // Set while the length is unknown: the body's end is then the
  // connection's, and gzip data must end there too.
  std::unique_ptr<GzipEndWatch> gzip_end;
  // Stops the download short of its file system's reserve; none for a
  // destination that is no regular file (a device, a pipe).
  std::unique_ptr<SpaceBudget> budget;
  // Set while a break can be taken up again where it stopped.
  std::optional<ResumeOffer> offer;
  // Where the answer now arriving took the file up: nothing for the first.
  std::optional<std::uint64_t> resumed_at;
  // Set when the server sent a part of another version: the next request
  // asks for the whole archive again.
  bool whole_wanted = false;

  auto open_destination = [&](const HttpHead& head) {
    refuse_unasked_part(head);
    DownloadDestination chosen = download_destination(output, head, archive_id);
    destination = chosen.path;
    total = lengths.length_of(head);
    // A size the server announces is checked before the destination is
    // opened, so a download that cannot fit neither starts nor replaces.
    const bool at_once = total && check_room(destination, *total, space_remedy);
    if (chosen.offered) {
      open_offered(destination, file);
    } else if (chosen.server_named) {
      open_server_named(destination, at_once, file);
    } else {
      open_user_named(destination, at_once, file);
    }
    opened = true;
    struct stat st {};
    if (fstat(file.handle.get(), &st) == 0 && S_ISREG(st.st_mode))
      budget = std::make_unique<SpaceBudget>(directory_of(destination), "the download", space_remedy,
                                             total);
    offer = resume_offer(head, total);
    version = version_named(head);
    if (!total) gzip_end = std::make_unique<GzipEndWatch>(file.path, destination.string());
  };
  // A whole answer replaces everything written so far.
  auto start_over = [&](const HttpHead& head) {
    // A length that contradicts the version's is refused before the file
    // is touched.
    const std::optional<std::uint64_t> length = lengths.length_of(head);
    start_file_over(file.handle.get(), destination);
    if (budget) budget->reset();
    received = 0;
    resumed_at = 0;
    total = length;
    offer = resume_offer(head, total);
    // The furthest offset was reached in the version the file held; the
    // bytes of another count as progress from its start.
    if (std::optional<std::string> named = version_named(head); named != version) {
      version = std::move(named);
      furthest = 0;
      furthest_before = 0;
      fresh = 0;
    }
    gzip_end.reset();
    if (!total) gzip_end = std::make_unique<GzipEndWatch>(file.path, destination.string());
    if (tap != nullptr && tap->restarted) tap->restarted();
    if (total) require_space_for_file(file.path, *total, "the download", space_remedy);
  };
  auto take_resumed_answer = [&](const HttpHead& head) {
    switch (check_resumed_answer(head, *offer, received)) {
      case ResumedAnswer::continues:
        resumed_at = received;
        return;
      case ResumedAnswer::starts_over:
        // The archive changed, or the server sends no parts after all.
        start_over(head);
        return;
      case ResumedAnswer::other_version:
        throw OtherVersion();
    }
  };
  auto take_whole_answer = [&](const HttpHead& head) {
    refuse_unasked_part(head);
    whole_wanted = false;
    start_over(head);
  };
  auto write_piece = [&](std::string_view piece) {
    throw_if_interrupted();
    if (piece.empty()) {  // the transfer is waiting for more
      if (tap != nullptr && tap->written) tap->written({});
      return;
    }
    const SpaceBudget::Pending pending = budget ? budget->spend(piece.size()) : SpaceBudget::Pending();
    // Every byte reaches the file or the download fails naming the path.
    if (int error = write_all(file.handle.get(), piece.data(), piece.size()); error != 0)
      throw_path_error("cannot write", display_path(destination), error);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(piece.data()),
                                              piece.size());
    if (gzip_end) gzip_end->take(bytes);
    if (tap != nullptr && tap->written) tap->written(bytes);
    received += piece.size();
    if (received > furthest) {
      fresh += received - furthest;
      furthest = received;
    }
    report_activity(Activity{"Downloading archive\u2026", received, total, resumed_at, false});
    std::optional<double> fraction;
    if (total && *total != 0) fraction = static_cast<double>(received) / static_cast<double>(*total);
    notify_progress(progress,
                    "Downloading archive\u2026 " + format_mb(static_cast<double>(received), 1) + " MB",
                    fraction);
  };

  // A broken connection is taken up again only where the server offered
  // it, and only while the attempts stay within their bounds; otherwise the
  // last failure stands as it came.
  AttemptTally tally;
  int resumed = 0;
  try {
    for (;;) {
      fresh = 0;
      furthest_before = furthest;
      ++tally.requests;
      std::exception_ptr failure;
      try {
        if (!opened) {
          send_request(request, open_destination, write_piece);
        } else if (whole_wanted) {
          request.headers = plain;
          send_request(request, take_whole_answer, write_piece);
        } else {
          request.headers = plain;
          for (auto& header : resume_headers(*offer, received)) request.headers.push_back(header);
          ++resumed;
          send_request(request, take_resumed_answer, write_piece);
        }
        // A body that ends with its connection before the length its
        // version was announced with was cut, whatever the connection said.
        if (total && received < *total)
          throw ConnectionLost("the download ended after " + std::to_string(received) + " of " +
                               std::to_string(*total) + " bytes");
        if (gzip_end) gzip_end->finish();
        break;
      } catch (const OtherVersion&) {
        whole_wanted = true;
        failure = std::current_exception();
      } catch (const ConnectionLost&) {
        if (!offer) throw;
        failure = std::current_exception();
      } catch (const ConnectionError&) {
        if (!offer) throw;
        failure = std::current_exception();
      }
      // A reader that has already refused the bytes wants no more of them:
      // it says so now, before any wait or new request.
      if (tap != nullptr && tap->retrying) tap->retrying();
      std::optional<std::uint64_t> rest;
      if (total && *total >= furthest_before) rest = *total - furthest_before;
      count_attempt(tally, fresh, rest);
      if (!may_try_again(tally)) give_up(failure, tally.requests, resumed);
      report_activity(Activity{"Downloading archive\u2026", received, total, std::nullopt, true});
      wait_before_resuming(resume_wait(tally.fruitless));
    }
    // Success is the whole archive: a body that ended before (or ran past)
    // its announced length is no archive, whatever the connection said.
    if (total && received != *total)
      throw Failure("the download ended after " + std::to_string(received) + " of " +
                    std::to_string(*total) + " bytes");
    if (!file.handle.close()) throw_path_error("cannot write", display_path(destination), errno);
    give_name(file, destination);
  } catch (...) {
    end_activity();
    throw;
  }
  end_activity();
  report_download_done(destination, progress);
  return 0;
}

void report_download_done(const fs::path& destination, const ProgressCallback& progress) {
  const std::string shown = display_path(destination);
  notify_progress(progress, "Download completed: " + shown, 1.0);
  // The file name may be the server's: it must not steer a terminal.
  if (!progress) std::cout << "Downloaded to " << terminal_safe(STDOUT_FILENO, shown) << '\n';
}

}  // namespace vorlen
