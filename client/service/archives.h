// JSON requests to the archive server and the archive table of `list`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/http.h"

namespace vorlen {

// Sends `request` and returns its answer parsed as JSON (strict UTF-8).
nlohmann::json request_json(const HttpRequest& request);

// Sends a request and returns its answer parsed as JSON (strict UTF-8).
nlohmann::json request_json(const std::string& url, const std::string& method = "GET",
                            const std::optional<std::string>& body = std::nullopt,
                            const HeaderList& headers = {});

// All archive records, in the server's order; fails unless the answer is an
// array of objects.
nlohmann::json get_archives(const std::string& base_url);

// One archive record.
nlohmann::json get_archive(const std::string& base_url, std::int64_t archive_id);

// The `id` of a record as a 64-bit integer; fails when missing or not one.
std::int64_t archive_id_of(const nlohmann::json& record);

// A text member of a record, or empty text when missing or null; raises
// Failure when it is neither text nor null.
std::string text_member(const nlohmann::json& record, const char* member);

// The header line of the archive table (105 characters).
std::string archive_table_header();

// One row of the archive table; fails on a record that lacks `id`, `name`
// or `size_bytes` or holds them with the wrong type.
std::string archive_table_row(const nlohmann::json& record);

// Prints the archive table (the `list` command); returns 0.
int print_archives(const std::string& base_url);

}  // namespace vorlen
