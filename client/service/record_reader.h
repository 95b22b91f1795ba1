// Archive records read straight from the parser's events of a server's
// answer, never through a whole JSON tree: an answer's memory follows the
// records the caller keeps, not the answer's shape (a JSON tree of
// "[{},{},...]" takes thirty times its text).
#pragma once

#include <functional>
#include <string_view>

#include "service/archive_record.h"

namespace vorlen {

// Calls `take` with each record of `text`, a JSON array of archive records,
// in the server's order. Only the members the program uses are kept, and
// only while their record is read. Failures, the first of these that
// applies: text that is not UTF-8, not JSON or nested too deep; an answer
// that is not an array; the first record that is not an object or has a
// used member of the wrong type; the first failure of `take`. Once a record
// or `take` fails no further record reaches `take`, but the rest of the
// text is still read, so which failure wins never depends on where it is.
void read_archive_records(std::string_view text,
                          const std::function<void(ArchiveRecord&&)>& take);

// The one archive record `text` holds; fails as above, and when the answer
// is not an object.
ArchiveRecord read_archive_record(std::string_view text);

}  // namespace vorlen
