#include "service/resume.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace vorlen {
namespace {

HttpHead head_of(long status, HeaderList headers) {
  HttpHead head;
  head.status = status;
  head.headers = std::move(headers);
  return head;
}

TEST(ResumeOffer, NeedsRangesALengthAndAStrongValidator) {
  const std::string date = "Wed, 16 Dec 2026 10:00:00 GMT";
  struct Row {
    const char* name;
    long status;
    HeaderList headers;
    std::optional<std::string> validator;
  };
  const Row rows[] = {
      {"strong entity tag", 200,
       {{"Accept-Ranges", "bytes"}, {"ETag", "\"12-34\""}, {"Content-Length", "9"}}, "\"12-34\""},
      {"entity tag wins over the date", 200,
       {{"Accept-Ranges", "bytes"}, {"Last-Modified", date}, {"ETag", "\"a\""}, {"Content-Length", "9"}},
       "\"a\""},
      {"weak entity tag: the date instead", 200,
       {{"Accept-Ranges", "bytes"}, {"ETag", "W/\"a\""}, {"Last-Modified", date}, {"Content-Length", "9"}},
       date},
      {"date alone", 200, {{"Accept-Ranges", "bytes"}, {"Last-Modified", date}, {"Content-Length", "9"}},
       date},
      {"unit named in any case, among others", 200,
       {{"Accept-Ranges", "none, Bytes"}, {"ETag", "\"a\""}, {"Content-Length", "9"}}, "\"a\""},
      {"weak entity tag alone", 200,
       {{"Accept-Ranges", "bytes"}, {"ETag", "W/\"a\""}, {"Content-Length", "9"}}, std::nullopt},
      {"unquoted entity tag", 200,
       {{"Accept-Ranges", "bytes"}, {"ETag", "abc"}, {"Content-Length", "9"}}, std::nullopt},
      {"ranges but no validator", 200, {{"Accept-Ranges", "bytes"}, {"Content-Length", "9"}},
       std::nullopt},
      {"no ranges", 200, {{"ETag", "\"a\""}, {"Content-Length", "9"}}, std::nullopt},
      {"ranges refused", 200, {{"Accept-Ranges", "none"}, {"ETag", "\"a\""}, {"Content-Length", "9"}},
       std::nullopt},
      {"another unit only", 200,
       {{"Accept-Ranges", "bytesx"}, {"ETag", "\"a\""}, {"Content-Length", "9"}}, std::nullopt},
      {"no length", 200, {{"Accept-Ranges", "bytes"}, {"ETag", "\"a\""}}, std::nullopt},
      {"empty archive", 200, {{"Accept-Ranges", "bytes"}, {"ETag", "\"a\""}, {"Content-Length", "0"}},
       std::nullopt},
      {"not a whole answer", 203,
       {{"Accept-Ranges", "bytes"}, {"ETag", "\"a\""}, {"Content-Length", "9"}}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<ResumeOffer> offer = resume_offer(head_of(row.status, row.headers));
    ASSERT_EQ(offer.has_value(), row.validator.has_value());
    if (offer) {
      EXPECT_EQ(offer->validator, *row.validator);
      EXPECT_EQ(offer->total, 9u);
    }
  }
}

TEST(ResumeOffer, AsksForTheRestOfThatVersion) {
  const HeaderList expected = {{"Range", "bytes=5368709120-"}, {"If-Range", "\"v1\""}};
  EXPECT_EQ(resume_headers(ResumeOffer{"\"v1\"", 6442450944}, 5368709120), expected);
}

TEST(ResumedAnswer, ContinuesOnlyWithExactlyTheRest) {
  const ResumeOffer offer{"\"v1\"", 200};
  struct Row {
    const char* name;
    long status;
    HeaderList headers;
    std::optional<ResumedAnswer> answer;  // nothing: refused
  };
  const Row rows[] = {
      {"the rest", 206, {{"Content-Range", "bytes 120-199/200"}, {"Content-Length", "80"}},
       ResumedAnswer::continues},
      {"unit in capitals", 206, {{"Content-Range", "BYTES 120-199/200"}, {"Content-Length", "80"}},
       ResumedAnswer::continues},
      {"a whole new answer", 200, {{"Content-Length", "300"}}, ResumedAnswer::starts_over},
      {"from the start", 206, {{"Content-Range", "bytes 0-199/200"}, {"Content-Length", "200"}},
       std::nullopt},
      {"from a later byte", 206, {{"Content-Range", "bytes 121-199/200"}, {"Content-Length", "79"}},
       std::nullopt},
      {"another total", 206, {{"Content-Range", "bytes 120-299/300"}, {"Content-Length", "180"}},
       std::nullopt},
      {"less than the rest", 206, {{"Content-Range", "bytes 120-149/200"}, {"Content-Length", "30"}},
       std::nullopt},
      {"unknown total", 206, {{"Content-Range", "bytes 120-199/*"}, {"Content-Length", "80"}},
       std::nullopt},
      {"no Content-Range", 206, {{"Content-Length", "80"}}, std::nullopt},
      {"no length", 206, {{"Content-Range", "bytes 120-199/200"}}, std::nullopt},
      {"a length that disagrees", 206,
       {{"Content-Range", "bytes 120-199/200"}, {"Content-Length", "81"}}, std::nullopt},
      {"request syntax", 206, {{"Content-Range", "bytes=120-199/200"}, {"Content-Length", "80"}},
       std::nullopt},
      {"sign", 206, {{"Content-Range", "bytes +120-199/200"}, {"Content-Length", "80"}}, std::nullopt},
      {"beyond 64 bits", 206,
       {{"Content-Range", "bytes 120-99999999999999999999/200"}, {"Content-Length", "80"}},
       std::nullopt},
      {"several parts", 206, {{"Content-Type", "multipart/byteranges; boundary=x"}}, std::nullopt},
      {"another success", 204, {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HttpHead head = head_of(row.status, row.headers);
    if (row.answer) {
      EXPECT_EQ(check_resumed_answer(head, offer, 120), *row.answer);
    } else {
      EXPECT_THROW(check_resumed_answer(head, offer, 120), Failure);
    }
  }
}

TEST(ResumedAnswer, ARefusalNamesWhatCameAndWhatWasAsked) {
  try {
    check_resumed_answer(
        head_of(206, {{"Content-Range", "bytes 0-199/200"}, {"Content-Length", "200"}}),
        ResumeOffer{"\"v1\"", 200}, 120);
    ADD_FAILURE() << "accepted";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(),
                 "cannot resume the download: the server sent 'bytes 0-199/200' for "
                 "'bytes 120-199/200'");
  }
}

TEST(ResumeWait, DoublesFromOneSecondUpToSixteen) {
  std::vector<long> waits;
  for (int fruitless = 0; fruitless < RESUME_ATTEMPTS; ++fruitless)
    waits.push_back(static_cast<long>(resume_wait(fruitless).count()));
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16}));
}

}  // namespace
}  // namespace vorlen
