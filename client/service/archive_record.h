// The archive record as the program reads it from the server's answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlen {

// The members of a server record that the program uses. Each is nullopt
// when the server left it out; a JSON null text reads as empty text, since
// no rule tells the two apart. Members the program does not use are dropped.
struct ArchiveRecord {
  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  std::optional<std::string> bottle_name;
  std::optional<std::string> arch;
  std::optional<std::string> runner;
  // `size_bytes` as the server sent it; only the table needs it to be a
  // number, and reads it through archive_size_of. An array or object is
  // kept only as its compact JSON text in `size_bytes_text` (and reads as
  // null here): nothing takes it for a size, and its text costs no more
  // memory than the server's answer did.
  std::optional<nlohmann::json> size_bytes;
  std::string size_bytes_text;
};

// One used member as the server sent it: a scalar as its JSON value, an
// array or object only as its compact JSON text.
struct SentMember {
  nlohmann::json scalar;
  std::optional<std::string> structured;
};

// The used members of one record as sent, before their types are checked.
struct SentRecord {
  std::optional<SentMember> id;
  std::optional<SentMember> name;
  std::optional<SentMember> bottle_name;
  std::optional<SentMember> arch;
  std::optional<SentMember> runner;
  std::optional<SentMember> size_bytes;
};

// Where member `key` of a record goes in `sent`; nullptr for a member the
// program does not use.
std::optional<SentMember>* used_member_slot(SentRecord& sent, std::string_view key);

// Checks the members' types (texts: text or null, `id`: a 64-bit integer);
// `size_bytes` is kept as sent.
ArchiveRecord make_archive_record(SentRecord&& sent);

// Reads a record from the server's JSON value; fails unless it is an object
// whose used members have their types, as above.
ArchiveRecord make_archive_record(const nlohmann::json& value);

// The record's `size_bytes` as a number (whole or fractional, below 2^64);
// nullopt when the server left it out, Failure when it sent anything else.
std::optional<double> archive_size_of(const ArchiveRecord& record);

// The record's `id`; fails when the server left it out.
std::int64_t archive_id_of(const ArchiveRecord& record);

}  // namespace vorlen
