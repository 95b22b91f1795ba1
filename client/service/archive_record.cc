/*
 * Turns one JSON object from the server into an ArchiveRecord in two steps: used members are first
 * sorted by key into a SentRecord, then moved out of it with their types checked. Texts and `id`
 * fail during that second step, while `size_bytes` passes through unchecked until archive_size_of
 * reads it. Failures carry the offending value for `id` and `size_bytes`, but only the member's
 * name for texts.
 */
#include "service/archive_record.h"

#include <cmath>

#include "core/errors.h"

namespace vorlen {

using nlohmann::json;

namespace {

// Each reader returns nullopt for a missing member and fails with the one
// diagnostic of its kind for a member of the wrong type.

std::optional<std::string> read_text(std::optional<SentMember>& sent, const char* member) {
  if (!sent) return std::nullopt;
  // An array or object leaves `scalar` null, so this test has to come before the null one;
  // otherwise {"arch": {}} would read as empty text.
  if (!sent->structured) {
    if (sent->scalar.is_null()) return std::string();
    if (sent->scalar.is_string()) return std::move(*sent->scalar.get_ptr<json::string_t*>());
  }
  throw Failure(std::string("archive record with a '") + member + "' that is not text");
}

std::optional<std::int64_t> read_id(const std::optional<SentMember>& sent) {
  if (!sent) return std::nullopt;
  if (sent->structured) {
    throw Failure("archive record with an 'id' that is not a 64-bit integer: " + *sent->structured);
  }
  const json& id = sent->scalar;
  // is_number_integer is true for unsigned values too, so they are taken first:
  // 9223372036854775808 would turn negative if read as int64. Here it exceeds INT64_MAX and falls
  // through to the failure.
  if (id.is_number_unsigned()) {
    auto value = id.get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(value);
  } else if (id.is_number_integer()) {
    return id.get<std::int64_t>();
  }
  throw Failure("archive record with an 'id' that is not a 64-bit integer: " + id.dump());
}

SentMember sent_member(const json& value) {
  if (value.is_structured()) return SentMember{json(), value.dump()};
  return SentMember{value, std::nullopt};
}

}  // namespace

std::optional<SentMember>* used_member_slot(SentRecord& sent, std::string_view key) {
  if (key == "id") return &sent.id;
  if (key == "name") return &sent.name;
  if (key == "bottle_name") return &sent.bottle_name;
  if (key == "arch") return &sent.arch;
  if (key == "runner") return &sent.runner;
  if (key == "size_bytes") return &sent.size_bytes;
  return nullptr;
}

ArchiveRecord make_archive_record(SentRecord&& sent) {
  ArchiveRecord record;
  record.id = read_id(sent.id);
  record.name = read_text(sent.name, "name");
  record.bottle_name = read_text(sent.bottle_name, "bottle_name");
  record.arch = read_text(sent.arch, "arch");
  record.runner = read_text(sent.runner, "runner");
  // An array or object sets both fields: a null `size_bytes` to show the member was sent, and its
  // text for the diagnostic.
  if (sent.size_bytes) {
    record.size_bytes = std::move(sent.size_bytes->scalar);
    if (sent.size_bytes->structured) record.size_bytes_text = std::move(*sent.size_bytes->structured);
  }
  return record;
}

ArchiveRecord make_archive_record(const json& value) {
  if (!value.is_object()) throw Failure("the server's archive record is not a JSON object");
  SentRecord sent;
  for (const auto& [key, member] : value.items()) {
    if (std::optional<SentMember>* slot = used_member_slot(sent, key)) *slot = sent_member(member);
  }
  return make_archive_record(std::move(sent));
}

std::optional<double> archive_size_of(const ArchiveRecord& record) {
  if (!record.size_bytes) return std::nullopt;
  // Compact text of an array or object has at least its two brackets, so empty text means a scalar
  // was sent.
  if (!record.size_bytes_text.empty()) {
    throw Failure("archive record with a 'size_bytes' that is not a 64-bit number: " +
                  record.size_bytes_text);
  }
  const json& size = *record.size_bytes;
  // Above 2^53 the conversion may round: 18446744073709551615 becomes 2^64. The bound below
  // applies to floats only.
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
