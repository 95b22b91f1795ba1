// Taking a broken download up again where it stopped, only when the server
// promises the same bytes: it offers byte ranges and names the version it
// sent by a strong validator, which the next request repeats in If-Range and
// the part that comes back must carry again, so two versions of an archive
// are never joined in one file. How many attempts a download may make is
// bounded here too, whatever the server does.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/http.h"

namespace vorlen {

// Attempts in a row that bring too little (see FRUITFUL_ATTEMPT_BYTES),
// after which a broken download gives up and reports its last failure.
inline constexpr int RESUME_ATTEMPTS = 5;

// An attempt that brings fewer bytes than this, and not the whole rest of
// the file, made no real progress: a server that cuts every connection after
// a few bytes would otherwise keep the download going for ever, one request
// per trickle.
inline constexpr std::uint64_t FRUITFUL_ATTEMPT_BYTES = 64 * 1024;

// Requests a download may send in all, the first included, and the bytes
// received that earn one more. A server that brings just enough on each
// connection to count as progress is given up on after about fifty
// requests, while an archive of tens of gigabytes cut every few hundred
// megabytes still arrives whole.
inline constexpr int REQUEST_BUDGET = 50;
inline constexpr std::uint64_t BYTES_PER_EXTRA_REQUEST = 256ULL * 1024 * 1024;

// How the answer that offered a resume named its version.
enum class ValidatorKind { entity_tag, last_modified };

// What a whole answer offers for resuming: the validator to send back and
// the length that every later part must belong to.
struct ResumeOffer {
  std::string validator;
  std::uint64_t total = 0;
  ValidatorKind kind = ValidatorKind::entity_tag;
};

// The strong validator that names the version an answer carries: a strong
// ETag, else, when the answer has no ETag at all, a Last-Modified that is at
// least a second older than the answer's Date (an archive changed within
// the second it was sent could carry the same date). A weak ETag names no
// version strongly, and hides the date: If-Range may carry a date only
// where no entity tag was given.
std::optional<ResumeOffer> strong_validator(const HttpHead& head);

// The validator of strong_validator alone: what tells the version `head`
// carries from another, or nothing when it names none strongly.
std::optional<std::string> version_named(const HttpHead& head);

// The offer of a 200 answer with "Accept-Ranges: bytes", a strong validator
// and a length of `total` bytes (its own Content-Length, or the length an
// earlier answer announced for the same version). Nothing otherwise; a
// server that offers ranges but no strong validator gets no second request,
// since nothing would tell its next answer from another version's.
std::optional<ResumeOffer> resume_offer(const HttpHead& head, std::optional<std::uint64_t> total);
// The offer of a 200 answer by its own Content-Length.
std::optional<ResumeOffer> resume_offer(const HttpHead& head);

// The lengths the answers of one download announced for each version they
// named by a strong validator. A version has one length: an answer that
// names a version already announced is held to that length, also when it
// announces none itself (a body that ends with its connection, or chunks).
struct VersionLengths {
  std::vector<std::pair<std::string, std::uint64_t>> announced;

  // The length of the version `head` carries: its own Content-Length, else
  // what an earlier answer announced for that version, else nothing.
  // Raises Failure when the answer announces another length than an
  // earlier one did for the same version.
  std::optional<std::uint64_t> length_of(const HttpHead& head);
};

// The headers that ask for the rest of `offer`'s version from byte `offset`.
HeaderList resume_headers(const ResumeOffer& offer, std::uint64_t offset);

// What the answer to a resumed request means for the file.
enum class ResumedAnswer {
  continues,      // the rest of the same version: append it
  starts_over,    // a whole answer: it replaces the file
  other_version,  // a part of another (or an unnamed) version: ask for the whole
};

// A 206 that carries the validator sent (the same ETag, or the same
// Last-Modified) continues the file when its Content-Range is exactly the
// rest from `offset` of `offer.total` bytes and its Content-Length agrees;
// a 206 with another validator or none is another version; a 200 is a new
// whole answer. Anything else raises Failure before a byte of it is written.
ResumedAnswer check_resumed_answer(const HttpHead& head, const ResumeOffer& offer,
                                   std::uint64_t offset);

// The attempts of one download so far.
struct AttemptTally {
  int requests = 0;             // requests sent, the first included
  int fruitless = 0;            // attempts in a row that brought too little
  std::uint64_t received = 0;   // new bytes all attempts brought (see count_attempt)
};

// Counts an attempt that ended early after taking the file `brought` bytes
// past the furthest it had reached before, when `rest` bytes (if known)
// were still missing past that point. Only such bytes count: an answer
// that starts the file over brings nothing new until it passes the
// furthest offset, so a server that always starts over and breaks off at
// the same place is given up on after RESUME_ATTEMPTS.
void count_attempt(AttemptTally& tally, std::uint64_t brought, std::optional<std::uint64_t> rest);

// The requests a download may send in all after `received` new bytes.
std::uint64_t request_budget(std::uint64_t received);

// Whether a download with `tally` may send another request.
bool may_try_again(const AttemptTally& tally);

// The wait before the next attempt, after `fruitless` attempts in a row that
// brought too little: 1, 2, 4, 8 and 16 seconds.
std::chrono::seconds resume_wait(int fruitless);

// Waits `delay` before the next attempt; a signal ends the wait with
// Interrupted.
void wait_before_resuming(std::chrono::seconds delay);

}  // namespace vorlen
