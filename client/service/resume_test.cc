/*
 * Checks the resume rules with tables of made-up answers, without a network or a real wait. The
 * tests follow a download: making an offer from a whole answer, asking for the rest, judging the
 * reply, then counting attempts and spacing them out. The tests that judge a reply share one
 * situation, a 200-byte archive taken up at byte 120, so the only fitting part is bytes 120-199
 * with a length of 80.
 */
#include "service/resume.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/errors.h"

namespace vorlen {
namespace {

// Sets only the status and the headers; the other members of HttpHead, such as the reason, keep
// their defaults.
HttpHead head_of(long status, HeaderList headers) {
  HttpHead head;
  head.status = status;
  head.headers = std::move(headers);
  return head;
}

TEST(ResumeOffer, NeedsRangesALengthAndAStrongValidator) {
  // The two dates are one second apart, the smallest gap that makes Last-Modified a strong
  // validator. One way round they give an offer, the other way round none.
  const std::string date = "Wed, 16 Dec 2026 10:00:00 GMT";
  const std::string second_later = "Wed, 16 Dec 2026 10:00:01 GMT";
  const HeaderList ranges = {{"Accept-Ranges", "bytes"}, {"Content-Length", "9"}};
  // Appends to a copy of the shared range and length headers. Rows that need another
  // Accept-Ranges, another length or none of either write out their whole list instead.
  auto with = [&](HeaderList more) {
    HeaderList all = ranges;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  using Kind = ValidatorKind;
  struct Row {
    const char* name;
    long status;
    HeaderList headers;
    // Nothing here means that no offer may be made.
    std::optional<std::string> validator;
    // Compared only when an offer came back, so rows that expect none leave it at its default.
    Kind kind = Kind::entity_tag;
  };
  // The validator must come back exactly as the server wrote it, also when the date is in the
  // asctime form, because the next request repeats it. The RFC 850 and asctime rows need those
  // forms parsed as well, or the gap to the answer's date could not be computed. Status 203 is a
  // success with a body, but only 200 may offer a resume.
  const Row rows[] = {
      {"strong entity tag", 200, with({{"ETag", "\"12-34\""}}), "\"12-34\""},
      {"entity tag wins over the date", 200,
       with({{"Last-Modified", date}, {"Date", second_later}, {"ETag", "\"a\""}}), "\"a\""},
      // If-Range may carry a date only where no entity tag was given.
      {"weak entity tag: no date either", 200,
       with({{"ETag", "W/\"a\""}, {"Last-Modified", date}, {"Date", second_later}}), std::nullopt},
      {"unquoted entity tag: no date either", 200,
       with({{"ETag", "abc"}, {"Last-Modified", date}, {"Date", second_later}}), std::nullopt},
      {"date a second before the answer", 200, with({{"Last-Modified", date}, {"Date", second_later}}),
       date, Kind::last_modified},
      {"date long before the answer, answer dated in the RFC 850 form", 200,
       with({{"Last-Modified", date}, {"Date", "Thursday, 17-Dec-26 08:00:00 GMT"}}), date,
       Kind::last_modified},
      {"dates in the asctime form", 200,
       with({{"Last-Modified", "Wed Dec 16 10:00:00 2026"}, {"Date", "Wed Dec 16 10:00:05 2026"}}),
       "Wed Dec 16 10:00:00 2026", Kind::last_modified},
      {"date of the same second as the answer", 200, with({{"Last-Modified", date}, {"Date", date}}),
       std::nullopt},
      {"date after the answer", 200, with({{"Last-Modified", second_later}, {"Date", date}}),
       std::nullopt},
      {"date but the answer undated", 200, with({{"Last-Modified", date}}), std::nullopt},
      {"answer date unreadable", 200, with({{"Last-Modified", date}, {"Date", "soon"}}), std::nullopt},
      {"modification date unreadable", 200, with({{"Last-Modified", "yesterday"}, {"Date", date}}),
       std::nullopt},
      {"unit named in any case, among others", 200,
       {{"Accept-Ranges", "none, Bytes"}, {"ETag", "\"a\""}, {"Content-Length", "9"}}, "\"a\""},
      {"weak entity tag alone", 200, with({{"ETag", "W/\"a\""}}), std::nullopt},
      {"unquoted entity tag", 200, with({{"ETag", "abc"}}), std::nullopt},
      {"ranges but no validator", 200, ranges, std::nullopt},
      {"no ranges", 200, {{"ETag", "\"a\""}, {"Content-Length", "9"}}, std::nullopt},
      {"ranges refused", 200, {{"Accept-Ranges", "none"}, {"ETag", "\"a\""}, {"Content-Length", "9"}},
       std::nullopt},
      {"another unit only", 200,
       {{"Accept-Ranges", "bytesx"}, {"ETag", "\"a\""}, {"Content-Length", "9"}}, std::nullopt},
      {"no length", 200, {{"Accept-Ranges", "bytes"}, {"ETag", "\"a\""}}, std::nullopt},
      {"empty archive", 200, {{"Accept-Ranges", "bytes"}, {"ETag", "\"a\""}, {"Content-Length", "0"}},
       std::nullopt},
      {"not a whole answer", 203, with({{"ETag", "\"a\""}}), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<ResumeOffer> offer = resume_offer(head_of(row.status, row.headers));
    // Stops at a mismatch, so the validator below is only read from a row that has one.
    ASSERT_EQ(offer.has_value(), row.validator.has_value());
    if (offer) {
      EXPECT_EQ(offer->validator, *row.validator);
      EXPECT_EQ(offer->total, 9u);
      EXPECT_EQ(offer->kind, row.kind);
    }
  }
}

TEST(ResumeOffer, AsksForTheRestOfThatVersion) {
  // The offset is 5 GiB and the total 6 GiB, both beyond 32 bits: an offset cut to 32 bits would
  // show up as 1073741824. The total does not appear in the request at all.
  const HeaderList expected = {{"Range", "bytes=5368709120-"}, {"If-Range", "\"v1\""}};
  EXPECT_EQ(resume_headers(ResumeOffer{"\"v1\"", 6442450944}, 5368709120), expected);
}

// The version is judged before the range. A part that names another version, or none, gives
// other_version even if its range is wrong, while a wrong range under the right tag raises
// Failure.
TEST(ResumedAnswer, ContinuesOnlyWithExactlyTheRest) {
  const ResumeOffer offer{"\"v1\"", 200, ValidatorKind::entity_tag};
  // A 206 of the offered version with these headers besides its tag.
  auto part = [](HeaderList headers) {
    // With the offered tag added, a row gets past the version check and is judged by its range and
    // length alone.
    headers.emplace_back("ETag", "\"v1\"");
    return headers;
  };
  struct Row {
    const char* name;
    long status;
    HeaderList headers;
    std::optional<ResumedAnswer> answer;  // nothing: refused
  };
  // Many rows change one thing in a fitting answer. 121-199 with 79 bytes agrees with itself but
  // would leave out byte 120; 120-149 would stop 50 bytes before the end; 81 is one more than the
  // 199 - 120 + 1 = 80 bytes of the range. The huge last byte has more digits than parse_count
  // takes, and the plus sign is not a digit. The multipart row fails because it has no
  // Content-Range of its own.
  const Row rows[] = {
      {"the rest", 206, part({{"Content-Range", "bytes 120-199/200"}, {"Content-Length", "80"}}),
       ResumedAnswer::continues},
      {"unit in capitals", 206, part({{"Content-Range", "BYTES 120-199/200"}, {"Content-Length", "80"}}),
       ResumedAnswer::continues},
      {"a whole new answer", 200, {{"Content-Length", "300"}}, ResumedAnswer::starts_over},
      {"from the start", 206, part({{"Content-Range", "bytes 0-199/200"}, {"Content-Length", "200"}}),
       std::nullopt},
      {"from a later byte", 206,
       part({{"Content-Range", "bytes 121-199/200"}, {"Content-Length", "79"}}), std::nullopt},
      {"another total", 206, part({{"Content-Range", "bytes 120-299/300"}, {"Content-Length", "180"}}),
       std::nullopt},
      {"less than the rest", 206,
       part({{"Content-Range", "bytes 120-149/200"}, {"Content-Length", "30"}}), std::nullopt},
      {"unknown total", 206, part({{"Content-Range", "bytes 120-199/*"}, {"Content-Length", "80"}}),
       std::nullopt},
      {"no Content-Range", 206, part({{"Content-Length", "80"}}), std::nullopt},
      {"no length", 206, part({{"Content-Range", "bytes 120-199/200"}}), std::nullopt},
      {"a length that disagrees", 206,
       part({{"Content-Range", "bytes 120-199/200"}, {"Content-Length", "81"}}), std::nullopt},
      {"request syntax", 206, part({{"Content-Range", "bytes=120-199/200"}, {"Content-Length", "80"}}),
       std::nullopt},
      {"sign", 206, part({{"Content-Range", "bytes +120-199/200"}, {"Content-Length", "80"}}),
       std::nullopt},
      {"beyond 64 bits", 206,
       part({{"Content-Range", "bytes 120-99999999999999999999/200"}, {"Content-Length", "80"}}),
       std::nullopt},
      {"several parts", 206, part({{"Content-Type", "multipart/byteranges; boundary=x"}}),
       std::nullopt},
      {"another success", 204, {}, std::nullopt},
      {"the rest of another version", 206,
       {{"Content-Range", "bytes 120-199/200"}, {"Content-Length", "80"}, {"ETag", "\"v2\""}},
       ResumedAnswer::other_version},
      {"the rest of an unnamed version", 206,
       {{"Content-Range", "bytes 120-199/200"}, {"Content-Length", "80"}},
       ResumedAnswer::other_version},
      {"the weak form of the tag", 206,
       {{"Content-Range", "bytes 120-199/200"}, {"Content-Length", "80"}, {"ETag", "W/\"v1\""}},
       ResumedAnswer::other_version},
      {"a part of another version that would not fit either", 206,
       {{"Content-Range", "bytes 0-299/300"}, {"Content-Length", "300"}, {"ETag", "\"v2\""}},
       ResumedAnswer::other_version},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HttpHead head = head_of(row.status, row.headers);
    if (row.answer) {
      EXPECT_EQ(check_resumed_answer(head, offer, 120), *row.answer);
    } else {
      // A verdict of any kind fails the row here, even other_version, since a refusal has to be an
      // exception.
      EXPECT_THROW(check_resumed_answer(head, offer, 120), Failure);
    }
  }
}

TEST(ResumedAnswer, ADateOfferIsContinuedOnlyByTheSameDate) {
  const std::string date = "Wed, 16 Dec 2026 10:00:00 GMT";
  const ResumeOffer offer{date, 200, ValidatorKind::last_modified};
  // The range and length fit in every row, so the validator alone decides the verdict.
  const HeaderList range = {{"Content-Range", "bytes 120-199/200"}, {"Content-Length", "80"}};
  struct Row {
    const char* name;
    HeaderList validators;
    ResumedAnswer answer;
  };
  // The last row sends the right text in the wrong header. An offer made from a date is looked up
  // in Last-Modified only, so an ETag with the same text does not count.
  const Row rows[] = {
      {"the same date", {{"Last-Modified", date}}, ResumedAnswer::continues},
      {"another date", {{"Last-Modified", "Wed, 16 Dec 2026 10:00:01 GMT"}},
       ResumedAnswer::other_version},
      {"no date", {}, ResumedAnswer::other_version},
      {"the date as an entity tag only", {{"ETag", date}}, ResumedAnswer::other_version},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HeaderList headers = range;
    headers.insert(headers.end(), row.validators.begin(), row.validators.end());
    EXPECT_EQ(check_resumed_answer(head_of(206, headers), offer, 120), row.answer);
  }
}

TEST(ResumedAnswer, ARefusalNamesWhatCameAndWhatWasAsked) {
  const ResumeOffer offer{"\"v1\"", 200, ValidatorKind::entity_tag};
  struct Row {
    const char* name;
    HeaderList headers;
    const char* message;
  };
  // The messages quote the headers as they were sent, next to the range that was wanted. Its end
  // is worked out from the offer: 200 - 1 = 199.
  const Row rows[] = {
      {"another range", {{"Content-Range", "bytes 0-199/200"}, {"Content-Length", "200"}},
       "cannot resume the download: the server sent 'bytes 0-199/200' for 'bytes 120-199/200'"},
      {"no length", {{"Content-Range", "bytes 120-199/200"}},
       "cannot resume the download: the server sent 'bytes 120-199/200' without a Content-Length"},
      {"a length that disagrees", {{"Content-Range", "bytes 120-199/200"}, {"Content-Length", "81"}},
       "cannot resume the download: the server sent 'bytes 120-199/200' with a Content-Length of "
       "'81'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HeaderList headers = row.headers;
    // Without the matching tag the call would return other_version and produce no message to
    // compare.
    headers.emplace_back("ETag", "\"v1\"");
    try {
      check_resumed_answer(head_of(206, headers), offer, 120);
      // Reached only when nothing was thrown; without this line an accepted answer would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const Failure& failure) {
      EXPECT_STREQ(failure.what(), row.message);
    }
  }
}

TEST(AttemptTally, FewBytesInARowEndTheAttempts) {
  struct Row {
    const char* name;
    std::vector<std::uint64_t> brought;  // by each attempt, of a rest of 10 MiB
    int fruitless;
  };
  const std::uint64_t enough = FRUITFUL_ATTEMPT_BYTES;
  // In the third row 1, 0 and 2 bytes raise the count to 3, the fruitful attempt sets it back to 0
  // and the 5 bytes make it 1. The second row stays one byte under the threshold, which shows that
  // the limit itself already counts as progress.
  const Row rows[] = {
      {"enough each time", {enough, enough, enough, enough, enough, enough}, 0},
      {"one byte short each time", {enough - 1, enough - 1, enough - 1}, 3},
      {"a fruitful attempt clears the count", {1, 0, 2, enough, 5}, 1},
      {"nothing at all", {0, 0, 0, 0, 0}, RESUME_ATTEMPTS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AttemptTally tally;
    for (std::uint64_t bytes : row.brought) {
      ++tally.requests;
      // The rest is 10 << 20 = 10485760 bytes for each attempt, more than any row brings at once,
      // so only the threshold of 65536 bytes decides.
      count_attempt(tally, bytes, 10 << 20);
    }
    EXPECT_EQ(tally.fruitless, row.fruitless);
    // No row sends more than 6 requests, far below the budget of 50, so the fruitless count alone
    // settles the answer.
    EXPECT_EQ(may_try_again(tally), row.fruitless < RESUME_ATTEMPTS);
  }
}

TEST(AttemptTally, TheWholeRestCountsHoweverSmall) {
  AttemptTally tally;
  // 100 bytes are far below the threshold but are all that was missing, so the attempt counts as
  // progress. One byte less, in the next call, does not.
  count_attempt(tally, 100, 100);
  EXPECT_EQ(tally.fruitless, 0);
  count_attempt(tally, 99, 100);
  EXPECT_EQ(tally.fruitless, 1);
  // With an unknown rest only the threshold can make an attempt fruitful, so 99 bytes add a second
  // fruitless one.
  count_attempt(tally, 99, std::nullopt);
  EXPECT_EQ(tally.fruitless, 2);
}

TEST(AttemptTally, RequestsInAllGrowWithTheBytesReceived) {
  const std::uint64_t step = BYTES_PER_EXTRA_REQUEST;
  struct Row {
    const char* name;
    std::uint64_t received;
    std::uint64_t budget;
  };
  // Only whole steps earn a request, so one byte under a step still gives 50. For 30000000000
  // bytes there are 111 whole steps of 268435456, which makes a budget of 161.
  const Row rows[] = {
      {"nothing yet", 0, 50},
      {"just under one step", step - 1, 50},
      {"one step", step, 51},
      {"30 GB", 30'000'000'000ULL, 50 + 30'000'000'000ULL / step},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(request_budget(row.received), row.budget);
    // Starts one request below the budget and with no fruitless attempts, so the budget alone
    // decides. With a budget of 50, a download that has sent 49 may send one more, and after that
    // none.
    AttemptTally tally{static_cast<int>(row.budget) - 1, 0, row.received};
    EXPECT_TRUE(may_try_again(tally));
    ++tally.requests;
    EXPECT_FALSE(may_try_again(tally));
  }
}

TEST(ResumeWait, DoublesFromOneSecondUpToSixteen) {
  std::vector<long> waits;
  // Runs through the counts that may_try_again still lets pass, 0 to 4. A fifth fruitless attempt
  // in a row ends the download, so no wait is longer than 16 seconds and a row of failures from
  // the start waits at most 1 + 2 + 4 + 8 + 16 = 31 seconds.
  for (int fruitless = 0; fruitless < RESUME_ATTEMPTS; ++fruitless)
    waits.push_back(static_cast<long>(resume_wait(fruitless).count()));
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16}));
}

}  // namespace
}  // namespace vorlen
