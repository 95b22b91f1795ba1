// Upload of an archive file with its metadata as a multipart form.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/progress.h"
#include "service/archive_record.h"

namespace vorlen {

// Form fields in the order they are sent; empty values are left out.
using UploadFields = std::vector<std::pair<std::string, std::string>>;

// The fixed multipart boundary of every upload.
inline constexpr const char* UPLOAD_BOUNDARY = "----StzyoqyZpgwgxlc5XU6ELcpMwRr6dC";

// The body around the file's bytes: field parts and the file part's header
// (`head`), and the closing delimiter (`tail`).
struct MultipartFrame {
  std::string head;
  std::string tail;
};

// The frame of the upload body for `fields` and a file named `file_name`.
MultipartFrame build_multipart_frame(const UploadFields& fields, const std::string& file_name);

// "application/gzip" for names ending in .tar.gz, .tgz or .gz, else
// "application/octet-stream".
std::string upload_content_type(const std::string& file_name);

// Sends `file` with `fields` to the server and returns the new archive record.
ArchiveRecord upload_archive_with_result(const std::string& base_url,
                                         const std::filesystem::path& file,
                                         const UploadFields& fields,
                                         const ProgressCallback& progress = nullptr);

// Uploads, prints "Uploaded archive #{id}: {name}" and returns 0.
int upload_archive(const std::string& base_url, const std::filesystem::path& file,
                   const UploadFields& fields, const ProgressCallback& progress = nullptr);

}  // namespace vorlen
