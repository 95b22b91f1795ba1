#include "service/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <limits>

#include "core/console.h"
#include "core/activity.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "core/paths.h"
#include "local/steady_read.h"
#include "service/archives.h"
#include "service/http.h"

namespace vorlen {

namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The name shown for the new archive; a null or empty name shows as "-".
std::string record_name(const ArchiveRecord& record) {
  if (!record.name) throw Failure("the server's upload answer has no 'name'");
  return record.name->empty() ? "-" : *record.name;
}

[[noreturn]] void changed_while_sent(const std::filesystem::path& file) {
  throw_path_failure("cannot read", file, "the file changed while it was sent");
}

// Fails unless the open file still has the size and modification time it
// had when the body's length was fixed from it, and a change time that
// moved only with its link count: a file renamed over it or a removal
// unlinks the open file without touching its bytes, while a write whose
// modification time was put back still moves the change time alone.
void require_unchanged(int fd, const struct stat& before, const std::filesystem::path& file) {
  struct stat now {};
  if (fstat(fd, &now) != 0) throw_path_error("cannot read", file, errno);
  const bool same_change_time =
      now.st_ctim.tv_sec == before.st_ctim.tv_sec && now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
  if (content_changed(before, now) || (!same_change_time && now.st_nlink == before.st_nlink))
    changed_while_sent(file);
}

}  // namespace

std::string upload_content_type(const std::string& file_name) {
  for (const char* suffix : {".tar.gz", ".tgz", ".gz"}) {
    if (ends_with(file_name, suffix)) return "application/gzip";
  }
  return "application/octet-stream";
}

MultipartFrame build_multipart_frame(const UploadFields& fields, const std::string& file_name) {
  const std::string delimiter = std::string("--") + UPLOAD_BOUNDARY + "\r\n";
  MultipartFrame frame;
  for (const auto& [field, value] : fields) {
    if (value.empty()) continue;
    frame.head += delimiter;
    frame.head += "Content-Disposition: form-data; name=\"" + field + "\"\r\n\r\n";
    frame.head += value + "\r\n";
  }
  frame.head += delimiter;
  frame.head += "Content-Disposition: form-data; name=\"file\"; filename=\"" + file_name + "\"\r\n";
  frame.head += "Content-Type: " + upload_content_type(file_name) + "\r\n\r\n";
  frame.tail = std::string("\r\n--") + UPLOAD_BOUNDARY + "--\r\n";
  return frame;
}

ArchiveRecord upload_archive_with_result(const std::string& base_url,
                                         const std::filesystem::path& file,
                                         const UploadFields& fields,
                                         const ProgressCallback& progress) {
  notify_progress(progress, "Preparing upload\u2026", 0.0);
  const std::string file_name = final_component(file.string());
  MultipartFrame frame = build_multipart_frame(fields, file_name);
  notify_progress(progress, "Reading archive " + file_name + "\u2026", 0.25);

  // The file is streamed from disk, never held whole: bottles run to many
  // gigabytes. Its size is taken up front so the body's length is exact.
  FileHandle archive(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (archive.get() < 0) throw_path_error("cannot read", file, errno);
  struct stat st {};
  if (fstat(archive.get(), &st) != 0) throw_path_error("cannot read", file, errno);
  if (S_ISDIR(st.st_mode)) throw_path_error("cannot read", file, EISDIR);
  if (!S_ISREG(st.st_mode)) throw_path_failure("cannot read", file, "not a regular file");
  const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
  // Another process holding the file open for writing (or mapped shared
  // and writable) may change it with no size or time moving: its bytes are
  // summed as they go out and read again at the end.
  const bool held = held_for_writing(archive.get());
  ContentDigest sent;

  HttpRequest request;
  request.url = base_url + "/archives";
  request.method = "POST";
  request.headers = {{"Content-Type", std::string("multipart/form-data; boundary=") + UPLOAD_BOUNDARY}};
  request.body_length = frame.head.size() + file_size + frame.tail.size();
  std::uint64_t offset = 0;
  request.body_source = [&](char* buffer, std::size_t size) -> std::size_t {
    std::size_t written = 0;
    while (written < size) {
      if (offset < frame.head.size()) {
        std::size_t n = std::min<std::uint64_t>(size - written, frame.head.size() - offset);
        frame.head.copy(buffer + written, n, offset);
        written += n;
        offset += n;
      } else if (offset < frame.head.size() + file_size) {
        std::uint64_t left = frame.head.size() + file_size - offset;
        std::size_t want = std::min<std::uint64_t>(size - written, left);
        ssize_t n = read(archive.get(), buffer + written, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_path_error("cannot read", file, errno);
        if (n == 0) throw_path_failure("cannot read", file, "it became shorter while it was being sent");
        if (held) sent.add(buffer + written, static_cast<std::size_t>(n));
        written += static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
      } else {
        std::uint64_t tail_offset = offset - frame.head.size() - file_size;
        if (tail_offset >= frame.tail.size()) break;
        std::size_t n = std::min<std::uint64_t>(size - written, frame.tail.size() - tail_offset);
        frame.tail.copy(buffer + written, n, tail_offset);
        written += n;
        offset += n;
      }
    }
    // The last bytes go out only if the file held still while it was sent:
    // a server given a body cut short stores nothing.
    if (offset == request.body_length) {
      require_unchanged(archive.get(), st, file);
      if (held) {
        std::vector<char> again(STEADY_READ_LIMIT);
        const ContentDigest now = digest_from_start(archive.get(), again,
                                                    std::numeric_limits<std::uint64_t>::max(), file.string());
        if (now != sent) changed_while_sent(file);
      }
    }
    report_activity("Uploading archive\u2026", offset, request.body_length);
    return written;
  };

  notify_progress(progress, "Uploading archive\u2026", 0.7);
  ArchiveRecord record;
  try {
    record = request_json(request);
  } catch (...) {
    end_activity();
    throw;
  }
  end_activity();
  notify_progress(progress, "Upload completed: " + record_name(record), 1.0);
  return record;
}

int upload_archive(const std::string& base_url, const std::filesystem::path& file,
                   const UploadFields& fields, const ProgressCallback& progress) {
  const ArchiveRecord record = upload_archive_with_result(base_url, file, fields, progress);
  const std::int64_t archive_id = archive_id_of(record);
  // The name comes from the server: it must not steer a terminal.
  std::cout << "Uploaded archive #" << archive_id << ": "
            << terminal_safe(STDOUT_FILENO, record_name(record)) << '\n';
  return 0;
}

}  // namespace vorlen
