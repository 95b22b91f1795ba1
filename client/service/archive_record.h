// The archive record as the program reads it from the server's answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
  // number, and reads it through archive_size_of.
  std::optional<nlohmann::json> size_bytes;
};

// Reads a record from the server's JSON value; fails unless it is an object
// whose used members have their types (texts: text or null, `id`: a 64-bit
// integer); `size_bytes` is kept as sent.
ArchiveRecord make_archive_record(const nlohmann::json& value);

// The record's `size_bytes` as a number (whole or fractional, below 2^64);
// nullopt when the server left it out, Failure when it sent anything else.
std::optional<double> archive_size_of(const ArchiveRecord& record);

// The record's `id`; fails when the server left it out.
std::int64_t archive_id_of(const ArchiveRecord& record);

}  // namespace vorlen
