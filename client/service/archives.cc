#include "service/archives.h"

#include <unistd.h>

#include <iostream>
#include <new>

#include "core/console.h"
#include "core/errors.h"
#include "core/text.h"
#include "service/json_answer.h"
#include "service/record_reader.h"

namespace vorlen {

using nlohmann::json;

namespace {

std::string answer_too_large() {
  return "the server's answer is larger than " + std::to_string(JSON_ANSWER_LIMIT / 1048576) +
         " MiB";
}

}  // namespace

std::string request_answer(const HttpRequest& request) {
  std::string answer;
  // An announced length over the limit fails before any body byte is read;
  // an unannounced one fails with the first piece past the limit.
  auto check_head = [&](const HttpHead& head) {
    std::optional<std::uint64_t> length = head.content_length();
    if (length && *length > JSON_ANSWER_LIMIT) throw Failure(answer_too_large());
    if (length) answer.reserve(static_cast<std::size_t>(*length));
  };
  auto take_piece = [&](std::string_view piece) {
    if (piece.size() > JSON_ANSWER_LIMIT - answer.size()) throw Failure(answer_too_large());
    answer.append(piece);
  };
  try {
    send_request(request, check_head, take_piece);
  } catch (const std::bad_alloc&) {
    throw Failure("not enough memory to read the server's answer");
  }
  return answer;
}

json request_json(const HttpRequest& request) { return parse_json_answer(request_answer(request)); }

json request_json(const std::string& url, const std::string& method,
                  const std::optional<std::string>& body, const HeaderList& headers) {
  HttpRequest request;
  request.url = url;
  request.method = method;
  request.headers = headers;
  request.body = body;
  return request_json(request);
}

namespace {

HttpRequest get_request(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

}  // namespace

void for_each_archive(const std::string& base_url,
                      const std::function<void(ArchiveRecord&&)>& take) {
  const std::string answer = request_answer(get_request(base_url + "/archives"));
  read_archive_records(answer, take);
}

std::vector<ArchiveRecord> get_archives(const std::string& base_url) {
  std::vector<ArchiveRecord> records;
  for_each_archive(base_url, [&](ArchiveRecord&& record) { records.push_back(std::move(record)); });
  return records;
}

ArchiveRecord get_archive(const std::string& base_url, std::int64_t archive_id) {
  return read_archive_record(
      request_answer(get_request(base_url + "/archives/" + std::to_string(archive_id))));
}

namespace {

// Missing, null and empty texts all show as "-".
std::string or_dash(const std::optional<std::string>& text) {
  return text && !text->empty() ? *text : "-";
}

}  // namespace

std::string archive_table_header() {
  return pad_right("ID", 4) + " " + pad_right("Name", 30) + " " + pad_right("Bottle", 30) + " " +
         pad_right("Arch", 8) + " " + pad_right("Runner", 18) + " " + pad_left("Size(MB)", 10);
}

std::string archive_table_row(const ArchiveRecord& record) {
  std::string id = std::to_string(archive_id_of(record));
  if (!record.name) throw Failure("archive record without 'name'");
  const std::optional<double> size_bytes = archive_size_of(record);
  if (!size_bytes) throw Failure("archive record without 'size_bytes'");
  return pad_right(id, 4) + " " + fit(or_dash(record.name), 30) + " " +
         fit(or_dash(record.bottle_name), 30) + " " + pad_right(or_dash(record.arch), 8) + " " +
         fit(or_dash(record.runner), 18) + " " + pad_left(format_mb(*size_bytes, 2), 10);
}

int print_archives(const std::string& base_url) {
  // Rows are built before anything is printed, so a bad record never leaves
  // half a table behind; only the rows are kept, not the records.
  std::string rows;
  bool any = false;
  for_each_archive(base_url, [&](ArchiveRecord&& record) {
    any = true;
    rows += terminal_safe(STDOUT_FILENO, archive_table_row(record)) + "\n";
  });
  if (!any) {
    std::cout << "No archives found.\n";
    return 0;
  }
  std::cout << archive_table_header() << "\n" << std::string(110, '-') << "\n" << rows;
  return 0;
}

}  // namespace vorlen
