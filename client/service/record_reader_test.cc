/*
 * Checks the streaming reader against the whole-tree path: the same JSON goes through
 * read_archive_records and through json::parse with make_archive_record, and the records or the
 * failure texts must agree. A table of broken answers then pins which failure wins when several
 * apply, and the last two tests hold the memory peak reported by allocations_during to a limit.
 * Small helpers turn a read into a vector and a failure into its text, so that the tests compare
 * plain values.
 */
#include "service/record_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/allocations_testing.h"
#include "core/errors.h"

namespace vorlen {
namespace {

using nlohmann::json;

// Each record is moved out of the callback into the vector. When the read raises Failure, the
// records gathered so far go with the local vector and the caller sees only the exception.
std::vector<ArchiveRecord> read_all(std::string_view text) {
  std::vector<ArchiveRecord> records;
  read_archive_records(text, [&](ArchiveRecord&& record) { records.push_back(std::move(record)); });
  return records;
}

// Turning the outcome into a string lets two runs be compared with one EXPECT_EQ. Only Failure is
// caught, so an exception of an unrelated type still fails the test. Work that succeeds gives "no
// failure", which equals none of the messages the tables expect.
std::string failure_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "no failure";
}

// EXPECT rather than ASSERT, so that one run shows all the members that differ. A member added to
// ArchiveRecord must be added here too, or a difference in it goes unnoticed.
void expect_same_record(const ArchiveRecord& read, const ArchiveRecord& expected) {
  EXPECT_EQ(read.id, expected.id);
  EXPECT_EQ(read.name, expected.name);
  EXPECT_EQ(read.bottle_name, expected.bottle_name);
  EXPECT_EQ(read.arch, expected.arch);
  EXPECT_EQ(read.runner, expected.runner);
  EXPECT_EQ(read.size_bytes, expected.size_bytes);
  EXPECT_EQ(read.size_bytes_text, expected.size_bytes_text);
}

TEST(ReadArchiveRecords, ReadsWhatTheWholeTreeGives) {
  // When a key comes twice, the tree keeps the last value, and the reader must do the same even if
  // the earlier one has the wrong type: {"id": "x", "id": 2} reads as 2 and does not fail. Members
  // of nested objects must not leak out either: the "id" of 9 inside "description" leaves the
  // record's own id at 1.
  const char* answers[] = {
      "[]",
      R"([{"id": 4, "name": "Game", "bottle_name": "game", "arch": "win64",
           "runner": "soda-9.0-1", "size_bytes": 2621440, "tags": ["a", {"b": [[]]}]}])",
      R"([{}, {"name": null, "runner": null}, {"size_bytes": 1.5e3, "id": -3}])",
      R"([{"description": {"id": 9, "name": "inner"}, "id": 1}])",
      R"([{"id": "x", "id": 2, "name": 5, "name": "last wins"}])",
      R"([{"id": [1], "id": 3}, {"bottle_name": {"a": 1}, "bottle_name": "b"}])",
      R"([{"size_bytes": "7"}, {"size_bytes": null}, {"size_bytes": true}])",
      R"([{"size_bytes": [1, 2.5, "x\n\u00e9", null, [], {}, {"k": [true]}]}])",
      R"([{"size_bytes": {"a": {"b": []}}}])",
      "  [ { \"id\" : 18446744073709551615 } ]  ",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    std::vector<ArchiveRecord> expected;
    for (const json& value : json::parse(answer)) {
      try {
        expected.push_back(make_archive_record(value));
      } catch (const Failure&) {
        // One bad element refuses the whole answer, so the good records before it are no longer
        // expected.
        expected.clear();
        break;
      }
    }
    // An empty expectation alone would be ambiguous, since "[]" gives one too. Only a non-empty
    // array that left no expected records means that the tree path failed.
    if (expected.empty() && json::parse(answer).size() != 0) {
      // The tree path refuses it too: both give the same diagnostic.
      EXPECT_EQ(failure_of([&] { read_all(answer); }), failure_of([&] {
                  for (const json& value : json::parse(answer)) make_archive_record(value);
                }));
      continue;
    }
    const std::vector<ArchiveRecord> records = read_all(answer);
    // A different count must stop the test here, because the loop below uses one index for both
    // vectors.
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < records.size(); ++i) expect_same_record(records[i], expected[i]);
  }
}

TEST(ReadArchiveRecords, AnArrayOrObjectSizeKeepsItsCompactText) {
  // Reading succeeds although the size is an array: the wrong type is only reported once
  // archive_size_of asks for the number. The expected text has no blanks after commas and the
  // newline is escaped again, so it is compact JSON and not a copy of the input.
  const std::vector<ArchiveRecord> records =
      read_all(R"([{"size_bytes": [1, 2.5, "x\n", null, {"k": [true, {}]}]}])");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(failure_of([&] { archive_size_of(records[0]); }),
            "archive record with a 'size_bytes' that is not a 64-bit number: "
            "[1,2.5,\"x\\n\",null,{\"k\":[true,{}]}]");
}

TEST(ReadArchiveRecords, ReportsTheSameFailureAsBeforeWhereverItIs) {
  struct Row {
    const char* name;
    std::string answer;
    // The zero-based number of the call on which take throws.
    int take_fails_at;  // -1: never
    const char* failure;
  };
  // The rows rank the failures. In the second one take throws at the first record, yet the stray x
  // after the array wins, because broken text outranks what happened to a record. The byte C3
  // opens a two-byte UTF-8 sequence that the closing quote breaks off, and 300 brackets go past
  // the limit of 256 levels even in a member nobody uses.
  const Row rows[] = {
      {"broken text after a bad record", R"([{"id": "x"}, {"id": 1)", -1,
       "the server's answer is not valid JSON"},
      {"broken text after a failed take", R"([{"id": 1}, {"id": 2}] x)", 0,
       "the server's answer is not valid JSON"},
      {"invalid UTF-8 anywhere", "[{\"id\": 1}, \"\xC3\"]", -1,
       "the server's answer is not valid UTF-8"},
      {"deep nesting inside an unused member",
       "[{\"tags\": " + std::string(300, '[') + std::string(300, ']') + "}]", -1,
       "the server's answer nests deeper than 256 levels"},
      {"an object, not a list", R"({"id": 1})", -1, "the server's archive list is not a JSON array"},
      {"a number, not a list", "7", -1, "the server's archive list is not a JSON array"},
      {"a record that is not an object", R"([{"id": 1}, 5])", -1,
       "the server's archive record is not a JSON object"},
      {"a later bad record wins over a failed take", R"([{"id": 1}, {"id": 2}, [], {"name": 3}])",
       0, "the server's archive record is not a JSON object"},
      {"the first bad record wins", R"([{"name": 3}, {"id": "x"}])", -1,
       "archive record with a 'name' that is not text"},
      {"within a record, id is checked first", R"([{"name": 3, "id": "x"}])", -1,
       "archive record with an 'id' that is not a 64-bit integer: \"x\""},
      {"an array id shows its text", R"([{"id": [1, {"a": "b"}]}])", -1,
       "archive record with an 'id' that is not a 64-bit integer: [1,{\"a\":\"b\"}]"},
      {"an object as a text member", R"([{"arch": {"x": [1]}}])", -1,
       "archive record with a 'arch' that is not text"},
      {"the take's failure, when nothing else fails", R"([{"id": 1}, {"id": 2}, {"id": 3}])", 1,
       "take failed at 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int taken = 0;
    int taken_after_failure = 0;
    const std::string failure = failure_of([&] {
      read_archive_records(row.answer, [&](ArchiveRecord&&) {
        // The count is raised before the throw. With take_fails_at 0 the first call sees 0, makes
        // it 1 and throws; a second call would see 1 > 0 and be counted as one too many.
        if (row.take_fails_at >= 0 && taken > row.take_fails_at) ++taken_after_failure;
        if (taken++ == row.take_fails_at)
          throw Failure("take failed at " + std::to_string(row.take_fails_at));
      });
    });
    EXPECT_EQ(failure, row.failure);
    EXPECT_EQ(taken_after_failure, 0);
  }
}

TEST(ReadArchiveRecord, ReadsOneRecordOrRefusesAnythingElse) {
  // The "id" of 6 lies inside an unused member and must not replace the record's own 5.
  const ArchiveRecord record =
      read_archive_record(R"({"id": 5, "name": "Game", "extra": [1, {"id": 6}]})");
  EXPECT_EQ(record.id, 5);
  EXPECT_EQ(record.name, "Game");
  EXPECT_EQ(failure_of([] { read_archive_record("[]"); }),
            "the server's archive record is not a JSON object");
  EXPECT_EQ(failure_of([] { read_archive_record("\"id\""); }),
            "the server's archive record is not a JSON object");
  EXPECT_EQ(failure_of([] { read_archive_record(R"({"id": 1.5})"); }),
            "archive record with an 'id' that is not a 64-bit integer: 1.5");
  EXPECT_EQ(failure_of([] { read_archive_record(R"({"id": 1)"); }),
            "the server's answer is not valid JSON");
}

// An answer's shape costs no memory: records that are read and dropped, or
// refused, leave nothing behind, and members nobody uses are never stored.
// A tree of the same text would take some thirty times its size. What is
// left is the parser's own: it keeps the text of a run of brackets and
// commas (up to the next string, number or literal), which grows like any
// vector, so up to three times that text at the moment it grows.
TEST(ReadArchiveRecords, MemoryDoesNotFollowTheAnswersShape) {
  std::string empty_records = "[{}";
  for (int i = 0; i < 200000; ++i) empty_records += ",{}";
  empty_records += "]";
  // A single record whose unused member holds 200001 empty objects, so memory that grows here
  // comes from values that should be skipped.
  std::string unused_members = "[{\"id\": 1, \"tags\": [";
  for (int i = 0; i < 200000; ++i) unused_members += "{},";
  unused_members += "{}]}]";
  std::string refused_records = "[{\"name\": 1}";
  for (int i = 0; i < 100000; ++i) refused_records += ",{\"id\": 1, \"name\": \"Game\"}";
  refused_records += "]";
  const std::string answers[] = {empty_records, unused_members, refused_records};
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer.substr(0, 30));
    const AllocationFigures figures = allocations_during([&] {
      // The third answer fails at its first record, where "name" is a number. The Failure is
      // dropped because only the memory matters here, and the 100000 good records after it are
      // still parsed.
      try {
        read_archive_records(answer, [](ArchiveRecord&&) {});
      } catch (const Failure&) {
      }
    });
    // The first answer has 3 + 200000 * 3 + 1 = 600004 bytes, so its limit is 3 * 600004 + 65536 =
    // 1865548 bytes. The fixed 64 KiB leaves room for allocations that do not grow with the text.
    EXPECT_LT(figures.peak_bytes, 3 * answer.size() + 64 * 1024)
        << "for " << answer.size() << " bytes of text";
  }
}

TEST(ReadArchiveRecords, MemoryFollowsTheRecordsKept) {
  std::string answer = "[";
  for (int i = 0; i < 10000; ++i) {
    // Each record takes over 260 bytes, nearly all of them in members that are not kept, so the
    // text passes 2.6 MB while the limit below is 64 KiB.
    answer += (i ? "," : "") + std::string("{\"id\": ") + std::to_string(i) +
              ", \"name\": \"Game\", \"description\": \"" + std::string(200, 'd') +
              "\", \"tags\": [\"a\", \"b\"]}";
  }
  answer += "]";
  std::vector<ArchiveRecord> records;
  // Reserved before the measurement starts, or the vector's own growth would count towards the
  // peak.
  records.reserve(10000);
  const AllocationFigures figures = allocations_during(
      [&] { read_archive_records(answer, [&](ArchiveRecord&& r) { records.push_back(std::move(r)); }); });
  EXPECT_EQ(records.size(), 10000u);
  // The records' own texts are short enough to live inside their strings.
  EXPECT_LT(figures.peak_bytes, 64u * 1024);
}

}  // namespace
}  // namespace vorlen
