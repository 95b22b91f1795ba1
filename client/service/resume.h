// Taking a broken download up again where it stopped, only when the server
// promises the same bytes: it offers byte ranges and names the version it
// sent by a validator, which the next request repeats in If-Range, so a
// changed archive comes back whole instead of being spliced onto the old one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "service/http.h"

namespace vorlen {

// Attempts in a row that bring no new byte, after which a broken download
// gives up and reports its last failure.
inline constexpr int RESUME_ATTEMPTS = 5;

// What a whole answer offers for resuming: the validator to send back and
// the length that every later part must belong to.
struct ResumeOffer {
  std::string validator;
  std::uint64_t total = 0;
};

// The offer of a 200 answer with "Accept-Ranges: bytes", a Content-Length
// and a validator: a strong ETag, else Last-Modified. Nothing otherwise; a
// server that offers ranges but no validator gets no second request, since
// nothing would tell its next answer from another version's.
std::optional<ResumeOffer> resume_offer(const HttpHead& head);

// The headers that ask for the rest of `offer`'s version from byte `offset`.
HeaderList resume_headers(const ResumeOffer& offer, std::uint64_t offset);

// What the answer to a resumed request means for the file.
enum class ResumedAnswer { continues, starts_over };

// A 206 continues the file when its Content-Range is exactly the rest from
// `offset` of `offer.total` bytes and its Content-Length agrees; a 200 is a
// new whole answer and starts the file over. Anything else raises Failure
// before a byte of it is written.
ResumedAnswer check_resumed_answer(const HttpHead& head, const ResumeOffer& offer,
                                   std::uint64_t offset);

// The wait before the next attempt, after `fruitless` attempts in a row that
// brought nothing new: 1, 2, 4, 8 and 16 seconds.
std::chrono::seconds resume_wait(int fruitless);

// Waits `delay` before the next attempt; a signal ends the wait with
// Interrupted.
void wait_before_resuming(std::chrono::seconds delay);

// Replaces the sleep behind wait_before_resuming (nullptr restores it), so
// tests go through every attempt without waiting.
using ResumeSleep = std::function<void(std::chrono::seconds delay)>;
void set_resume_sleep(ResumeSleep sleep);

}  // namespace vorlen
