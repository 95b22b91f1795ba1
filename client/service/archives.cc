#include "service/archives.h"

#include <unistd.h>

#include <cmath>
#include <iostream>

#include "core/console.h"
#include "core/errors.h"
#include "core/text.h"

namespace vorlen {

using nlohmann::json;

json request_json(const HttpRequest& request) {
  std::string answer;
  send_request(request, nullptr, [&](std::string_view piece) { answer.append(piece); });
  if (!is_valid_utf8(answer)) throw Failure("the server's answer is not valid UTF-8");
  try {
    return json::parse(answer);
  } catch (const json::parse_error&) {
    throw Failure("the server's answer is not valid JSON");
  }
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
  if (found == record.end() || !found->is_string()) return "";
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
