// JSON requests to the archive server and the archive table of `list`.
#pragma once

#include <functional>
#include <string>

#include "service/archive_record.h"
#include "service/http.h"

namespace vorlen {

// Sends `request` and reads its answer, JSON in strict UTF-8 of at most
// JSON_ANSWER_LIMIT bytes, as a list of archive records: each is handed to
// `take` as it is read, in the server's order, so memory follows what
// `take` keeps. Fails unless the answer is an array of well-typed records,
// or when `take` fails (see read_archive_records).
void request_json(const HttpRequest& request, const std::function<void(ArchiveRecord&&)>& take);

// Sends `request` and returns the one archive record its JSON answer holds;
// fails as above, and when the answer is not an object.
ArchiveRecord request_json(const HttpRequest& request);

// The server's archive records ("/archives"), each handed to `take` as it
// is read, in the server's order; fails as request_json does.
void get_archives(const std::string& base_url, const std::function<void(ArchiveRecord&&)>& take);

// The header line of the archive table (105 characters).
std::string archive_table_header();

// One row of the archive table; fails on a record that lacks `id`, `name`
// or `size_bytes`.
std::string archive_table_row(const ArchiveRecord& record);

// Prints the archive table (the `list` command); returns 0.
int print_archives(const std::string& base_url);

}  // namespace vorlen
