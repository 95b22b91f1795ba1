#include "service/json_answer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/allocations_testing.h"
#include "core/errors.h"

namespace vorlen {
namespace {

using nlohmann::json;

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseJsonAnswer, ReadsWhatTheLibraryReads) {
  const char* texts[] = {
      "[]",
      "{}",
      "null",
      "[{\"id\": 1, \"name\": \"G\\u00e9\", \"size_bytes\": 1.5e3, \"tags\": [true, false, null]}]",
      "{\"a\": {\"b\": [1, -2, 18446744073709551615, {\"c\": []}]}, \"d\": \"\"}",
      "\"text\"",
      "  [1 , 2]  ",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_json_answer(text), json::parse(text));
  }
}

TEST(ParseJsonAnswer, ARepeatedKeyKeepsItsLastValue) {
  EXPECT_EQ(parse_json_answer("{\"a\": [[1], {\"x\": [2]}], \"b\": 0, \"a\": 3}"),
            json::parse("{\"a\": 3, \"b\": 0}"));
}

TEST(ParseJsonAnswer, RefusesBrokenOrDeepAnswers) {
  struct Row {
    const char* name;
    std::string text;
    const char* message;
  };
  const Row rows[] = {
      {"truncated", "[{\"id\": 1,", "not valid JSON"},
      {"empty", "", "not valid JSON"},
      {"trailing text", "[] []", "not valid JSON"},
      {"invalid UTF-8", "[\"\xFF\"]", "not valid UTF-8"},
      {"one level too deep", nested_arrays(JSON_DEPTH_LIMIT + 1), "nests deeper than 256 levels"},
      {"far too deep, unclosed", std::string(100000, '['), "nests deeper than 256 levels"},
      {"broken after a deep part", nested_arrays(JSON_DEPTH_LIMIT) + ",", "not valid JSON"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      parse_json_answer(row.text);
      ADD_FAILURE() << "accepted";
    } catch (const Failure& failure) {
      EXPECT_NE(std::string(failure.what()).find(row.message), std::string::npos) << failure.what();
    }
  }
}

TEST(ParseJsonAnswer, AcceptsTheDeepestNestingAllowed) {
  json value = parse_json_answer(nested_arrays(JSON_DEPTH_LIMIT));
  std::size_t depth = 0;
  for (const json* node = &value; node->is_array(); node = node->empty() ? nullptr : &node->front()) {
    ++depth;
    if (node->empty()) break;
  }
  EXPECT_EQ(depth, JSON_DEPTH_LIMIT);
}

TEST(ReleaseJson, LeavesNothingBehind) {
  std::string deep_objects;
  for (std::size_t i = 0; i < JSON_DEPTH_LIMIT / 2 - 1; ++i) deep_objects += "{\"k\": [1, ";
  deep_objects += "{}";
  for (std::size_t i = 0; i < JSON_DEPTH_LIMIT / 2 - 1; ++i) deep_objects += "]}";
  const std::string texts[] = {
      "7",
      "[]",
      "[1, [2, [3, {}]], {\"a\": {\"b\": [[], [\"x\"]]}}, \"s\"]",
      nested_arrays(JSON_DEPTH_LIMIT),
      deep_objects,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    json value = parse_json_answer(text);
    EXPECT_EQ(allocations_during([&] { release_json(value); }).count, 0u);
    EXPECT_TRUE(!value.is_structured() || value.empty()) << value.dump().substr(0, 80);
  }
}

TEST(ReleaseJson, IsNeededBecauseTheDestructorAllocates) {
  auto tree = std::make_unique<json>(parse_json_answer("[{\"id\": 1}, {\"id\": 2}]"));
  EXPECT_GT(allocations_during([&] { tree.reset(); }).count, 0u);
}

}  // namespace
}  // namespace vorlen
