#include "service/archives.h"

#include <unistd.h>

#include <iostream>
#include <new>

#include "core/console.h"
#include "core/errors.h"
#include "core/text.h"
#include "service/json_answer.h"

namespace vorlen {

using nlohmann::json;

namespace {

std::string answer_too_large() {
  return "the server's answer is larger than " + std::to_string(JSON_ANSWER_LIMIT / 1048576) +
         " MiB";
}

}  // namespace

json request_json(const HttpRequest& request) {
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
  return parse_json_answer(answer);
}

json request_json(const std::string& url, const std::string& method,
                  const std::optional<std::string>& body, const HeaderList& headers) {
  HttpRequest request;
  request.url = url;
  request.method = method;
  request.headers = headers;
  request.body = body;
  return request_json(request);
}

std::vector<ArchiveRecord> get_archives(const std::string& base_url) {
  const json answer = request_json(base_url + "/archives");
  if (!answer.is_array()) throw Failure("the server's archive list is not a JSON array");
  std::vector<ArchiveRecord> records;
  records.reserve(answer.size());
  for (const json& value : answer) records.push_back(make_archive_record(value));
  return records;
}

ArchiveRecord get_archive(const std::string& base_url, std::int64_t archive_id) {
  return make_archive_record(request_json(base_url + "/archives/" + std::to_string(archive_id)));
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
  const std::vector<ArchiveRecord> records = get_archives(base_url);
  if (records.empty()) {
    std::cout << "No archives found.\n";
    return 0;
  }
  // Rows are built before anything is printed, so a bad record never leaves
  // half a table behind.
  std::string table = archive_table_header() + "\n" + std::string(110, '-') + "\n";
  for (const ArchiveRecord& record : records) {
    table += terminal_safe(STDOUT_FILENO, archive_table_row(record)) + "\n";
  }
  std::cout << table;
  return 0;
}

}  // namespace vorlen
