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

namespace {

std::string answer_too_large() {
  return "the server's answer is larger than " + std::to_string(JSON_ANSWER_LIMIT / 1048576) +
         " MiB";
}

// The answer's text, at most JSON_ANSWER_LIMIT bytes.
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

// Missing, null and empty texts all show as "-".
std::string or_dash(const std::optional<std::string>& text) {
  return text && !text->empty() ? *text : "-";
}

}  // namespace

void request_json(const HttpRequest& request, const std::function<void(ArchiveRecord&&)>& take) {
  read_archive_records(request_answer(request), take);
}

ArchiveRecord request_json(const HttpRequest& request) {
  return read_archive_record(request_answer(request));
}

void get_archives(const std::string& base_url, const std::function<void(ArchiveRecord&&)>& take) {
  HttpRequest request;
  request.url = base_url + "/archives";
  request_json(request, take);
}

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
  get_archives(base_url, [&](ArchiveRecord&& record) {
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
