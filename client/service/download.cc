#include "service/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>

#include "core/errors.h"
#include "core/file_handle.h"
#include "core/interrupt.h"
#include "core/paths.h"
#include "core/text.h"
#include "service/header_params.h"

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

bool is_existing_directory(const fs::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The total from Content-Length, when it is only the digits 0 to 9.
std::optional<std::uint64_t> announced_total(const HttpHead& head) {
  std::optional<std::string> length = head.header("Content-Length");
  if (!length || length->empty() || length->size() > 19) return std::nullopt;
  for (char c : *length) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::stoull(*length);
}

void write_all(int fd, std::string_view bytes, const fs::path& destination) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_path_error("cannot write", display_path(destination), errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

fs::path download_destination(const fs::path& output, const HttpHead& head,
                              std::int64_t archive_id) {
  if (!is_existing_directory(output)) return output;
  std::string name = last_component_of_offer(trim(offered_name(head).value_or("")));
  if (name.empty() || name == "..") name = "archive-" + std::to_string(archive_id) + ".bin";
  return output / name;
}

int download_archive(const std::string& base_url, std::int64_t archive_id, const fs::path& output,
                     const ProgressCallback& progress) {
  notify_progress(progress, "Preparing download\u2026", 0.0);
  HttpRequest request;
  request.url = base_url + "/archives/" + std::to_string(archive_id) + "/download";

  // The destination is opened only once a 2xx answer has arrived, so a
  // failed request leaves any existing file untouched.
  fs::path destination;
  FileHandle file;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  auto open_destination = [&](const HttpHead& head) {
    destination = download_destination(output, head, archive_id);
    total = announced_total(head);
    file.reset(open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) throw_path_error("cannot write", display_path(destination), errno);
  };
  auto write_piece = [&](std::string_view piece) {
    throw_if_interrupted();
    write_all(file.get(), piece, destination);
    received += piece.size();
    std::optional<double> fraction;
    if (total && *total != 0) fraction = static_cast<double>(received) / static_cast<double>(*total);
    notify_progress(progress, "Downloading archive\u2026 " + format_mb(static_cast<double>(received), 1) + " MB",
                    fraction);
  };
  send_request(request, open_destination, write_piece);
  if (!file.close()) throw_path_error("cannot write", display_path(destination), errno);

  const std::string shown = display_path(destination);
  notify_progress(progress, "Download completed: " + shown, 1.0);
  if (!progress) std::cout << "Downloaded to " << shown << '\n';
  return 0;
}

}  // namespace vorlen
