// JSON requests to the archive server and the archive table of `list`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/archive_record.h"
#include "service/http.h"

namespace vorlen {

// Sends `request` and returns its answer's text, at most JSON_ANSWER_LIMIT
// bytes.
std::string request_answer(const HttpRequest& request);

// Sends `request` and returns its answer parsed as JSON (strict UTF-8).
nlohmann::json request_json(const HttpRequest& request);

// Sends a request and returns its answer parsed as JSON (strict UTF-8).
nlohmann::json request_json(const std::string& url, const std::string& method = "GET",
                            const std::optional<std::string>& body = std::nullopt,
                            const HeaderList& headers = {});

// Calls `take` with each archive record, in the server's order, as it is
// read from the answer; fails unless the answer is an array of well-typed
// records, or when `take` fails (see read_archive_records).
void for_each_archive(const std::string& base_url,
                      const std::function<void(ArchiveRecord&&)>& take);

// All archive records, in the server's order; fails unless the answer is an
// array of well-typed records.
std::vector<ArchiveRecord> get_archives(const std::string& base_url);

// One archive record.
ArchiveRecord get_archive(const std::string& base_url, std::int64_t archive_id);

// The header line of the archive table (105 characters).
std::string archive_table_header();

// One row of the archive table; fails on a record that lacks `id`, `name`
// or `size_bytes`.
std::string archive_table_row(const ArchiveRecord& record);

// Prints the archive table (the `list` command); returns 0.
int print_archives(const std::string& base_url);

}  // namespace vorlen
