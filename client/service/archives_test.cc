#include "service/archives.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.h"
#include "service/http_testing.h"
#include "service/loopback_server_testing.h"

namespace vorlen {
namespace {

std::string ok_answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The list is asked for below the base URL's own path, and its records
// arrive one at a time in the server's order.
TEST(Archives, GetArchivesReadsTheListBelowTheBaseUrlInServerOrder) {
  testing::SequenceServer server(
      {ok_answer(R"([{"id": 7, "name": "B"}, {"id": 3, "name": "A"}, {"id": 5}])")});
  std::vector<std::int64_t> ids;
  get_archives(server.url() + "/drovane",
               [&](ArchiveRecord&& record) { ids.push_back(record.id.value_or(-1)); });
  EXPECT_EQ(ids, (std::vector<std::int64_t>{7, 3, 5}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].rfind("GET /drovane/archives HTTP/1.1\r\n", 0), 0u)
      << server.requests()[0];
}

// Each form of request_json reads its own shape and refuses the other.
TEST(Archives, RequestJsonFormsReadTheirOwnShape) {
  {
    testing::SequenceServer server({ok_answer(R"({"id": 4, "name": "Game"})")});
    HttpRequest request;
    request.url = server.url() + "/archives/4";
    const ArchiveRecord record = request_json(request);
    EXPECT_EQ(record.id, 4);
    EXPECT_EQ(record.name, "Game");
  }
  struct Row {
    const char* name;
    bool list;
    std::string body;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"list form given an object", true, R"({"id": 4})",
       "the server's archive list is not a JSON array"},
      {"one-record form given a list", false, R"([{"id": 4}])",
       "the server's archive record is not a JSON object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::SequenceServer server({ok_answer(row.body)});
    HttpRequest request;
    request.url = server.url() + "/archives";
    try {
      if (row.list) request_json(request, [](ArchiveRecord&&) {});
      else request_json(request);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), row.failure);
    }
  }
}

// A server that stops answering, with the connection left open, ends the
// request after the idle bound with a line that says so.
TEST(Archives, AStalledListingFailsAfterTheIdleBound) {
  const ScopedIdleBound bound(std::chrono::milliseconds(250));
  struct Row {
    const char* name;
    std::string sent;
  };
  const Row rows[] = {
      {"nothing at all", ""},
      {"the head only", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n"},
      {"part of the listing", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n[{\"id\": 1, \"name\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::SequenceServer server(std::vector<testing::Answer>{testing::stalled_after(row.sent)});
    try {
      get_archives(server.url(), [](ArchiveRecord&&) {});
      ADD_FAILURE() << "no failure";
    } catch (const ConnectionError& failure) {
      EXPECT_STREQ(failure.what(), "the server stopped answering: nothing came or went for 250 milliseconds");
    }
  }
}

}  // namespace
}  // namespace vorlen
