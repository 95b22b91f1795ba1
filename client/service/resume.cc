/*
 * Decides from response headers whether a broken download can go on, and limits how often it is
 * tried. An offer is made from a whole answer, turned into the headers of the next request, and
 * then used again with the same offset to judge the reply. Apart from that, a tally of attempts is
 * updated after each failure and read to allow or refuse another request. The tally and the
 * announced lengths belong to the caller; the only state kept here is the replaceable sleep.
 */
#include "service/resume.h"

#include <strings.h>

#include <functional>

#include <string_view>
#include <utility>

#include "core/errors.h"
#include "core/interrupt.h"
#include "service/resume_testing.h"

namespace vorlen {

namespace {

// The sizes are compared first because strncasecmp is given one length for both buffers, and a
// string_view need not end in a zero byte.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The result points into the caller's text and lives no longer than it does. Text of blanks alone
// becomes empty.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "Accept-Ranges" is a list of range units; "bytes" must be among them.
bool offers_byte_ranges(const HttpHead& head) {
  std::optional<std::string> units = head.header("Accept-Ranges");
  if (!units) return false;
  // This view points into units, which must therefore stay alive until the loop is done.
  std::string_view rest = *units;
  while (!rest.empty()) {
    // Without a further comma, substr takes all that remains and rest becomes empty, which ends
    // the loop. "none, Bytes" gives "none" and then " Bytes", which matches once trimmed.
    std::size_t comma = rest.find(',');
    if (equals_ignoring_case(trimmed(rest.substr(0, comma)), "bytes")) return true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

// A strong entity tag is a quoted string without the "W/" of a weak one;
// If-Range accepts no other.
bool is_strong_etag(std::string_view tag) {
  // The first quote after the opening one must be the last character, so a tag with a quote inside
  // is refused. The size check keeps a lone quote from serving as both ends; the empty tag, two
  // quotes, passes.
  return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"' &&
         tag.find('"', 1) == tag.size() - 1;
}

// Digits only, fitting in 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view digits) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum below
  // cannot wrap. Longer text is refused whatever its value, leading zeros included.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Both ends are inclusive: 120-199/200 is 80 bytes and reaches the end of the archive, since last
// + 1 equals complete.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t complete = 0;
};

// "bytes {first}-{last}/{complete}"; an unknown complete length ("*") or
// any other form is no range this download can use.
std::optional<ContentRange> parse_content_range(std::string_view text) {
  text = trimmed(text);
  // The size check comes first because text[5] is read. The blank it asks for tells an answer's
  // "bytes 120-" from a request's "bytes=120-".
  if (text.size() < 6 || !equals_ignoring_case(text.substr(0, 5), "bytes") || text[5] != ' ')
    return std::nullopt;
  text = trimmed(text.substr(6));
  std::size_t dash = text.find('-');
  std::size_t slash = text.find('/');
  // A slash before the dash would make slash - dash - 1 wrap below. In "120-199/200" the dash is
  // at 3 and the slash at 7, so the middle number has 7 - 3 - 1 = 3 digits.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  std::optional<std::uint64_t> first = parse_count(text.substr(0, dash));
  std::optional<std::uint64_t> last = parse_count(text.substr(dash + 1, slash - dash - 1));
  std::optional<std::uint64_t> complete = parse_count(text.substr(slash + 1));
  if (!first || !last || !complete) return std::nullopt;
  return ContentRange{*first, *last, *complete};
}

// Holds what set_resume_sleep stored. While it tests false, wait_before_resuming uses the real
// wait.
ResumeSleep& current_sleep() {
  static ResumeSleep sleep;
  return sleep;
}

// Last-Modified is a strong validator only when the answer was dated at
// least a second after it: within the same second the archive could have
// changed again without its date changing.
bool is_strong_date(const HttpHead& head, const std::string& modified) {
  const std::optional<std::string> date = head.header("Date");
  if (!date) return false;
  const std::optional<std::int64_t> modified_at = parse_http_date(modified);
  const std::optional<std::int64_t> sent_at = parse_http_date(*date);
  // A date that cannot be read on either side gives false. Modified at 10:00:00 and sent at
  // 10:00:01 passes, because sent minus one equals modified.
  return modified_at && sent_at && *sent_at - 1 >= *modified_at;
}

// Whether a part names the same version as the validator sent for it.
bool carries_validator(const HttpHead& head, const ResumeOffer& offer) {
  // The kind of the offer picks the header, so a date is not matched by an ETag. The texts are
  // compared as they stand: the same moment written in another date form counts as another
  // version.
  const std::optional<std::string> own =
      head.header(offer.kind == ValidatorKind::entity_tag ? "ETag" : "Last-Modified");
  return own && *own == offer.validator;
}

}  // namespace

std::optional<ResumeOffer> strong_validator(const HttpHead& head) {
  if (std::optional<std::string> tag = head.header("ETag")) {
    // The total stays 0 here and is set by resume_offer; version_named and length_of read only the
    // validator.
    if (is_strong_etag(*tag)) return ResumeOffer{*tag, 0, ValidatorKind::entity_tag};
    return std::nullopt;
  }
  if (std::optional<std::string> date = head.header("Last-Modified");
      date && !date->empty() && is_strong_date(head, *date))
    return ResumeOffer{*date, 0, ValidatorKind::last_modified};
  return std::nullopt;
}

std::optional<std::string> version_named(const HttpHead& head) {
  std::optional<ResumeOffer> named = strong_validator(head);
  if (!named) return std::nullopt;
  return std::move(named->validator);
}

std::optional<ResumeOffer> resume_offer(const HttpHead& head, std::optional<std::uint64_t> total) {
  if (head.status != 200 || !offers_byte_ranges(head)) return std::nullopt;
  // An empty archive has no rest to ask for, and check_resumed_answer relies on a total above 0
  // when it computes total - 1.
  if (!total || *total == 0) return std::nullopt;
  std::optional<ResumeOffer> offer = strong_validator(head);
  if (offer) offer->total = *total;
  return offer;
}

std::optional<ResumeOffer> resume_offer(const HttpHead& head) {
  return resume_offer(head, head.content_length());
}

// A validator is added only after the loop has not found it, so the first length announced stays
// the reference. After "v1" with 200 bytes, an answer for "v1" without a length gives 200 and one
// with 300 raises Failure. An answer without a strong validator is neither compared nor
// remembered.
std::optional<std::uint64_t> VersionLengths::length_of(const HttpHead& head) {
  const std::optional<std::uint64_t> own = head.content_length();
  const std::optional<ResumeOffer> version = strong_validator(head);
  if (!version) return own;
  for (const auto& [validator, length] : announced) {
    if (validator != version->validator) continue;
    if (own && *own != length)
      throw Failure("the server announced " + std::to_string(*own) + " bytes for the version " +
                    validator + ", which it had announced as " + std::to_string(length) + " bytes");
    return length;
  }
  if (own) announced.emplace_back(version->validator, *own);
  return own;
}

HeaderList resume_headers(const ResumeOffer& offer, std::uint64_t offset) {
  // The range has no end, so it asks for everything from offset on. If-Range makes the server send
  // the whole archive with 200 when its version has changed, which check_resumed_answer reports as
  // starts_over.
  return {{"Range", "bytes=" + std::to_string(offset) + "-"}, {"If-Range", offer.validator}};
}

ResumedAnswer check_resumed_answer(const HttpHead& head, const ResumeOffer& offer,
                                   std::uint64_t offset) {
  if (head.status == 200) return ResumedAnswer::starts_over;
  if (head.status != 206)
    throw Failure("cannot resume the download: the server answered " + std::to_string(head.status) +
                  (head.reason.empty() ? "" : " " + head.reason));
  // A part is joined to the file only when it names the version the file
  // holds; one that names another, or none, may belong to a newer archive.
  if (!carries_validator(head, offer)) return ResumedAnswer::other_version;
  // Used only in the failure message. For offset 120 and a total of 200 it reads "bytes
  // 120-199/200".
  const std::string wanted = "bytes " + std::to_string(offset) + "-" +
                             std::to_string(offer.total - 1) + "/" + std::to_string(offer.total);
  const std::optional<std::string> sent = head.header("Content-Range");
  if (!sent) throw Failure("cannot resume the download: the server sent a part without Content-Range");
  const std::optional<ContentRange> range = parse_content_range(*sent);
  // Numbers are compared rather than text, so a unit in capitals is accepted. parse_count stops at
  // 19 digits, which keeps last + 1 from wrapping.
  if (!range || range->first != offset || range->complete != offer.total ||
      range->last + 1 != offer.total)
    throw Failure("cannot resume the download: the server sent '" + *sent + "' for '" + wanted + "'");
  // The length must be announced: a part that ended early without one
  // could not be told from the end of the archive.
  const std::optional<std::string> length = head.header("Content-Length");
  if (!length)
    throw Failure("cannot resume the download: the server sent '" + *sent +
                  "' without a Content-Length");
  // An optional without a value differs from any number, so a Content-Length that is there but
  // yields no count is refused here too.
  if (head.content_length() != offer.total - offset)
    throw Failure("cannot resume the download: the server sent '" + *sent +
                  "' with a Content-Length of '" + *length + "'");
  return ResumedAnswer::continues;
}

// The caller counts requests itself; only received and fruitless change here. Bringing 100 bytes
// of a rest of 100 is fruitful, however far below the threshold.
void count_attempt(AttemptTally& tally, std::uint64_t brought, std::optional<std::uint64_t> rest) {
  tally.received += brought;
  const bool fruitful = brought >= FRUITFUL_ATTEMPT_BYTES || (rest && brought >= *rest);
  tally.fruitless = fruitful ? 0 : tally.fruitless + 1;
}

std::uint64_t request_budget(std::uint64_t received) {
  return static_cast<std::uint64_t>(REQUEST_BUDGET) + received / BYTES_PER_EXTRA_REQUEST;
}

bool may_try_again(const AttemptTally& tally) {
  return tally.fruitless < RESUME_ATTEMPTS &&
         static_cast<std::uint64_t>(tally.requests) < request_budget(tally.received);
}

// The count is held to 0 to 4 before the shift, since shifting by a negative number is undefined:
// -1 waits 1 second and 7 waits 16.
std::chrono::seconds resume_wait(int fruitless) {
  return std::chrono::seconds(1LL << (fruitless < 0 ? 0 : fruitless > 4 ? 4 : fruitless));
}

void wait_before_resuming(std::chrono::seconds delay) {
  if (const ResumeSleep& sleep = current_sleep()) {
    // A replaced sleep is not expected to watch for signals, so a pending one is looked for before
    // it is called.
    throw_if_interrupted();
    sleep(delay);
    return;
  }
  sleep_unless_interrupted(delay);
}

void set_resume_sleep(ResumeSleep sleep) { current_sleep() = std::move(sleep); }

}  // namespace vorlen
