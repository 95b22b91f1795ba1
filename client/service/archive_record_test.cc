/*
 * Feeds small JSON answers through make_archive_record and the two accessors, comparing either the
 * resulting fields or the exact failure text. The tests are split by when a fault must show: wrong
 * types of texts and `id` while the record is made, a bad size or an absent `id` only when the
 * accessor is called. Each table row is parsed afresh, so rows share no state.
 */
#include "service/archive_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.h"

namespace vorlen {
namespace {

using nlohmann::json;
using Text = std::optional<std::string>;

// An absent member must stay nullopt while a null text becomes an empty string; the rows for
// missing, null and empty texts together pin that difference.
TEST(ArchiveRecord, ReadsEveryUsedMemberAndKeepsMissingApartFromNull) {
  struct Row {
    const char* name;
    const char* answer;
    std::optional<std::int64_t> id;
    Text name_text;
    Text bottle_name;
    Text arch;
    Text runner;
    std::optional<double> size_bytes;
  };
  // The first row also carries "tags", which has no slot and must be ignored rather than refused.
  // The id rows sit on both ends of the int64 range. In the largest size, the expected literal
  // rounds to 2^64 just as the conversion in archive_size_of does, so exact comparison holds.
  const Row rows[] = {
      {"all members",
       R"({"id": 4, "name": "Game", "bottle_name": "game", "arch": "win64",
           "runner": "soda-9.0-1", "size_bytes": 2621440, "tags": 7})",
       4, "Game", "game", "win64", "soda-9.0-1", 2621440.0},
      {"all missing", "{}", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"null texts read as empty",
       R"({"name": null, "bottle_name": null, "arch": null, "runner": null})", std::nullopt, "",
       "", "", "", std::nullopt},
      {"empty texts", R"({"name": "", "bottle_name": "", "arch": "", "runner": ""})",
       std::nullopt, "", "", "", "", std::nullopt},
      {"negative id", R"({"id": -3})", -3, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"largest id", R"({"id": 9223372036854775807})", INT64_MAX, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"smallest id", R"({"id": -9223372036854775808})", INT64_MIN, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"fractional size", R"({"size_bytes": 1572864.5})", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, 1572864.5},
      {"largest size", R"({"size_bytes": 18446744073709551615})", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, 18446744073709551615.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ArchiveRecord record = make_archive_record(json::parse(row.answer));
    EXPECT_EQ(record.id, row.id);
    EXPECT_EQ(record.name, row.name_text);
    EXPECT_EQ(record.bottle_name, row.bottle_name);
    EXPECT_EQ(record.arch, row.arch);
    EXPECT_EQ(record.runner, row.runner);
    EXPECT_EQ(archive_size_of(record), row.size_bytes);
  }
}

// All of these must fail while the record is being made, before any accessor is called.
TEST(ArchiveRecord, RefusesMembersOfTheWrongType) {
  struct Row {
    const char* name;
    const char* answer;
    const char* diagnostic;
  };
  // The two oversized ids take different paths: 9223372036854775808 still parses as an unsigned
  // integer and fails the INT64_MAX check, while 18446744073709551616 no longer fits 64 bits,
  // parses as a float and is therefore quoted as 1.8446744073709552e+19. The list and object rows
  // cover members kept as text, the others scalars.
  const Row rows[] = {
      {"numeric name", R"({"name": 5})", "archive record with a 'name' that is not text"},
      {"list as bottle name", R"({"bottle_name": ["a"]})",
       "archive record with a 'bottle_name' that is not text"},
      {"object as arch", R"({"arch": {}})", "archive record with a 'arch' that is not text"},
      {"flag as runner", R"({"runner": true})", "archive record with a 'runner' that is not text"},
      {"id as text", R"({"id": "1"})",
       "archive record with an 'id' that is not a 64-bit integer: \"1\""},
      {"fractional id", R"({"id": 1.5})",
       "archive record with an 'id' that is not a 64-bit integer: 1.5"},
      {"null id", R"({"id": null})",
       "archive record with an 'id' that is not a 64-bit integer: null"},
      {"id just past 63 bits", R"({"id": 9223372036854775808})",
       "archive record with an 'id' that is not a 64-bit integer: 9223372036854775808"},
      {"id beyond 64 bits", R"({"id": 18446744073709551616})",
       "archive record with an 'id' that is not a 64-bit integer: 1.8446744073709552e+19"},
      {"array", "[]", "the server's archive record is not a JSON object"},
      {"text", R"("record")", "the server's archive record is not a JSON object"},
      {"null", "null", "the server's archive record is not a JSON object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      make_archive_record(json::parse(row.answer));
      // Reached only when the record was accepted; without this line such a row would pass
      // unnoticed.
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_STREQ(failure.what(), row.diagnostic);
    }
  }
}

TEST(ArchiveRecord, SizeIsKeptAsSentAndCheckedWhereItIsRead) {
  struct Row {
    const char* name;
    const char* answer;
    const char* diagnostic;
  };
  // The last value parses as the float 2^64, which the strict upper bound just excludes. A null
  // size differs from a missing one: it counts as sent, so it fails instead of giving nullopt.
  const Row rows[] = {
      {"size as text", R"({"size_bytes": "1"})",
       "archive record with a 'size_bytes' that is not a 64-bit number: \"1\""},
      {"null size", R"({"size_bytes": null})",
       "archive record with a 'size_bytes' that is not a 64-bit number: null"},
      {"size beyond 64 bits", R"({"size_bytes": 18446744073709551616})",
       "archive record with a 'size_bytes' that is not a 64-bit number: 1.8446744073709552e+19"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Kept outside the try block on purpose: making the record must succeed here, and a Failure
    // thrown this early would fail the test instead of being matched against the diagnostic.
    const ArchiveRecord record = make_archive_record(json::parse(row.answer));
    try {
      archive_size_of(record);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_STREQ(failure.what(), row.diagnostic);
    }
  }
}

TEST(ArchiveRecord, IdIsRequiredOnlyWhereItIsRead) {
  EXPECT_EQ(archive_id_of(make_archive_record(json::parse(R"({"id": 12})"))), 12);
  try {
    // json::object() is an empty object, so the record is made and only the accessor fails. A
    // default json value would be null and be refused earlier with another message.
    archive_id_of(make_archive_record(json::object()));
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "archive record without 'id'");
  }
}

}  // namespace
}  // namespace vorlen
