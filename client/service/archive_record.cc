#include "service/archive_record.h"

#include <cmath>

#include "core/errors.h"

namespace vorlen {

using nlohmann::json;

namespace {

// Each reader returns nullopt for a missing member and fails with the one
// diagnostic of its kind for a member of the wrong type.

std::optional<std::string> read_text(const json& record, const char* member) {
  auto found = record.find(member);
  if (found == record.end()) return std::nullopt;
  if (found->is_null()) return std::string();
  if (!found->is_string())
    throw Failure(std::string("archive record with a '") + member + "' that is not text");
  return found->get<std::string>();
}

std::optional<std::int64_t> read_id(const json& record) {
  auto found = record.find("id");
  if (found == record.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    auto value = found->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(value);
  } else if (found->is_number_integer()) {
    return found->get<std::int64_t>();
  }
  throw Failure("archive record with an 'id' that is not a 64-bit integer: " + found->dump());
}

}  // namespace

ArchiveRecord make_archive_record(const json& value) {
  if (!value.is_object()) throw Failure("the server's archive record is not a JSON object");
  ArchiveRecord record;
  record.id = read_id(value);
  record.name = read_text(value, "name");
  record.bottle_name = read_text(value, "bottle_name");
  record.arch = read_text(value, "arch");
  record.runner = read_text(value, "runner");
  if (auto size = value.find("size_bytes"); size != value.end()) record.size_bytes = *size;
  return record;
}

std::optional<double> archive_size_of(const ArchiveRecord& record) {
  if (!record.size_bytes) return std::nullopt;
  const json& size = *record.size_bytes;
  if (size.is_number_unsigned()) return static_cast<double>(size.get<std::uint64_t>());
  if (size.is_number_integer()) return static_cast<double>(size.get<std::int64_t>());
  // A float is taken as the server wrote it, within the range of a byte count.
  if (size.is_number_float() && std::isfinite(size.get<double>()) &&
      std::fabs(size.get<double>()) < 18446744073709551616.0)
    return size.get<double>();
  throw Failure("archive record with a 'size_bytes' that is not a 64-bit number: " + size.dump());
}

std::int64_t archive_id_of(const ArchiveRecord& record) {
  if (!record.id) throw Failure("archive record without 'id'");
  return *record.id;
}

}  // namespace vorlen
