#include "service/archives.h"

#include <unistd.h>

#include <cmath>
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

json get_archives(const std::string& base_url) {
  json records = request_json(base_url + "/archives");
  if (!records.is_array()) throw Failure("the server's archive list is not a JSON array");
  for (const json& record : records) {
    if (!record.is_object()) throw Failure("the server's archive list holds a record that is not an object");
  }
  return records;
}

json get_archive(const std::string& base_url, std::int64_t archive_id) {
  json record = request_json(base_url + "/archives/" + std::to_string(archive_id));
  if (!record.is_object()) throw Failure("the server's archive record is not a JSON object");
  return record;
}

std::int64_t archive_id_of(const json& record) {
  auto found = record.find("id");
  if (found == record.end()) throw Failure("archive record without 'id'");
  if (found->is_number_unsigned()) {
    auto value = found->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(value);
  } else if (found->is_number_integer()) {
    return found->get<std::int64_t>();
  }
  throw Failure("archive record with an 'id' that is not a 64-bit integer: " + found->dump());
}

std::string text_member(const json& record, const char* member) {
  auto found = record.find(member);
  if (found == record.end() || found->is_null()) return "";
  // Taken for a missing name, a number would send the bottle to another
  // directory; the answer is malformed and fails like a listing does.
  if (!found->is_string())
    throw Failure(std::string("archive record with a '") + member + "' that is not text");
  return found->get<std::string>();
}

namespace {

std::string or_dash(std::string text) { return text.empty() ? "-" : text; }

// A text member that must be present; null shows as "-".
std::string required_text(const json& record, const char* member) {
  auto found = record.find(member);
  if (found == record.end()) throw Failure(std::string("archive record without '") + member + "'");
  if (found->is_null()) return "";
  if (!found->is_string()) throw Failure(std::string("archive record with a '") + member + "' that is not text");
  return found->get<std::string>();
}

std::string optional_text(const json& record, const char* member) {
  auto found = record.find(member);
  if (found == record.end() || found->is_null()) return "";
  if (!found->is_string()) throw Failure(std::string("archive record with a '") + member + "' that is not text");
  return found->get<std::string>();
}

std::string size_in_mb(const json& record) {
  auto found = record.find("size_bytes");
  if (found == record.end()) throw Failure("archive record without 'size_bytes'");
  double bytes = 0;
  if (found->is_number_unsigned()) {
    bytes = static_cast<double>(found->get<std::uint64_t>());
  } else if (found->is_number_integer()) {
    bytes = static_cast<double>(found->get<std::int64_t>());
  } else if (found->is_number_float() && std::isfinite(found->get<double>()) &&
             std::fabs(found->get<double>()) < 18446744073709551616.0) {
    bytes = found->get<double>();
  } else {
    throw Failure("archive record with a 'size_bytes' that is not a 64-bit number: " + found->dump());
  }
  return format_mb(bytes, 2);
}

}  // namespace

std::string archive_table_header() {
  return pad_right("ID", 4) + " " + pad_right("Name", 30) + " " + pad_right("Bottle", 30) + " " +
         pad_right("Arch", 8) + " " + pad_right("Runner", 18) + " " + pad_left("Size(MB)", 10);
}

std::string archive_table_row(const json& record) {
  std::string id = std::to_string(archive_id_of(record));
  std::string name = or_dash(required_text(record, "name"));
  std::string size = size_in_mb(record);
  return pad_right(id, 4) + " " + fit(name, 30) + " " +
         fit(or_dash(optional_text(record, "bottle_name")), 30) + " " +
         pad_right(or_dash(optional_text(record, "arch")), 8) + " " +
         fit(or_dash(optional_text(record, "runner")), 18) + " " + pad_left(size, 10);
}

int print_archives(const std::string& base_url) {
  json records = get_archives(base_url);
  if (records.empty()) {
    std::cout << "No archives found.\n";
    return 0;
  }
  // Rows are built before anything is printed, so a bad record never leaves
  // half a table behind.
  std::string table = archive_table_header() + "\n" + std::string(110, '-') + "\n";
  for (const json& record : records) {
    table += terminal_safe(STDOUT_FILENO, archive_table_row(record)) + "\n";
  }
  std::cout << table;
  return 0;
}

}  // namespace vorlen
