#include "install/fetch_bottle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "core/activity.h"
#include "core/errors.h"
#include "core/file_tree.h"
#include "core/free_space.h"
#include "install/archive_check.h"
#include "install/safe_extract.h"
#include "service/download.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

// The first top-level directory of the extracted archive, in the order the
// archive names them (`top_level`, as the check saw it): the order of a
// directory listing would depend on the file system, and with several
// writers on which of them made its directory first. Links are not
// candidates: a bottle must be a directory of its own, not a pointer to
// some other place on this computer. Its "bottle.yml" must be a regular
// file: a directory, a link (to /dev/zero, say) or a device there would
// make every later scan of the Bottles directory fail.
fs::path find_bottle_source(const fs::path& extract_dir, const std::vector<std::string>& top_level) {
  for (const std::string& name : top_level) {
    const fs::path candidate = extract_dir / name;
    if (!is_real_directory(candidate)) continue;
    const fs::path settings = candidate / "bottle.yml";
    struct stat st {};
    if (lstat(settings.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) throw_path_error("cannot read", settings.string(), errno);
      throw NotFoundError("Archive does not look like a valid bottle backup.");
    }
    if (!S_ISREG(st.st_mode)) throw NotFoundError("Archive does not look like a valid bottle backup.");
    return candidate;
  }
  throw NotFoundError("Archive did not contain a bottle directory.");
}

// The archive's size as the record gives it, when it is a plausible byte
// count; anything else leaves the check to the download's Content-Length.
std::optional<std::uint64_t> recorded_size(const ArchiveRecord& record) {
  if (!record.size_bytes) return std::nullopt;
  const nlohmann::json& size = *record.size_bytes;
  if (size.is_number_unsigned()) return size.get<std::uint64_t>();
  if (size.is_number_integer() && size.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(size.get<std::int64_t>());
  return std::nullopt;
}

// The extracted tree's room in the working area, checked between the check
// pass and the writing pass: the regular files' bytes plus a small
// allowance per entry.
void require_room_to_extract(const fs::path& extract_dir,
                             std::pair<std::uint64_t, std::uint64_t> bytes_and_entries) {
  const auto [bytes, entries] = bytes_and_entries;
  require_space(extract_dir, bytes + entries * SPACE_PER_ENTRY, "the extracted archive",
                SpaceRemedy::set_tmpdir);
}

// Downloads the archive while a second thread checks its members from the
// bytes as they are written. A refusal stops the download at once, and no
// broken download is taken up again once the check has refused what came.
CheckedDownload download_and_check(const std::string& base_url, std::int64_t archive_id,
                                   const fs::path& archive_file, const fs::path& extract_dir,
                                   const ProgressCallback& progress) {
  CheckWhileDownloading check(archive_file, extract_dir);
  DownloadTap tap;
  tap.written = [&check](std::span<const std::uint8_t> bytes) { check.feed(bytes); };
  tap.restarted = [&check] { check.restart(); };
  tap.retrying = [&check] { check.catch_up(); };
  std::exception_ptr download_failure;
  try {
    download_archive(base_url, archive_id, archive_file, progress, &tap, SpaceRemedy::set_tmpdir);
  } catch (...) {
    download_failure = std::current_exception();
  }
  return check.finish(download_failure);
}

}  // namespace

fs::path fetch_bottle(const std::string& base_url, const ArchiveRecord& record,
                      std::int64_t archive_id, const fs::path& work,
                      const ProgressCallback& progress) {
  // A known size fails at once when it cannot fit, instead of after the
  // download; the system temporary directory is the place users can change.
  if (const std::optional<std::uint64_t> size = recorded_size(record))
    require_space(work.parent_path(), *size, "the archive", SpaceRemedy::set_tmpdir);
  notify_progress(progress, "Downloading archive\u2026", 0.0);
  const fs::path archive_file = work / ("archive-" + std::to_string(archive_id) + ".tar.gz");
  const fs::path extract_dir = work / "extract";
  if (mkdir(extract_dir.c_str(), 0700) != 0)
    throw_path_error("cannot create directory", extract_dir.string(), errno);
  const CheckedDownload download =
      download_and_check(base_url, archive_id, archive_file, extract_dir, progress);
  // A download that failed on its own reports its own failure, never the
  // check's view of the cut stream. A refusal of the bytes that did arrive
  // reads as the refusal of a whole download, however early it stopped it.
  if (download.verdict == CheckedDownload::Verdict::download_failed)
    std::rethrow_exception(download.failure);
  if (!download.download_whole) report_download_done(archive_file, progress);
  notify_progress(progress, std::string(EXTRACTING));
  if (download.verdict == CheckedDownload::Verdict::refused) std::rethrow_exception(download.failure);
  const CheckedMembers& checked = download.members;
  require_room_to_extract(extract_dir, std::pair{checked.data_bytes, checked.count});
  report_activity(EXTRACTING, 0);
  safe_extract_tar(archive_file, extract_dir, checked);
  // The archive has served its purpose. Deleted now, before the new tree is
  // flushed to disk, its pages are dropped instead of written out by that
  // flush: the whole archive's worth of disk writes the install would wait
  // for. A failure here costs only that time: the working area and the
  // archive in it are removed at the end in any case.
  unlink(archive_file.c_str());
  return find_bottle_source(extract_dir, checked.top_level);
}

}  // namespace vorlen
