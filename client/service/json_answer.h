// Reading a server's JSON answer within fixed bounds, so that no answer,
// however large or deep, can end the process instead of failing the command.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorlen {

// The largest JSON answer read; a longer one fails as soon as it is seen.
inline constexpr std::size_t JSON_ANSWER_LIMIT = 256u * 1024 * 1024;

// The deepest nesting of arrays and objects accepted in an answer.
inline constexpr std::size_t JSON_DEPTH_LIMIT = 256;

// Fails unless `text` is valid UTF-8, the check made before any parsing.
void require_utf8_answer(std::string_view text);

// The failure of an answer the parser stopped on: nesting deeper than
// JSON_DEPTH_LIMIT when `too_deep`, otherwise text that is not JSON.
[[noreturn]] void throw_unparsed_answer(bool too_deep);

// The failure of an answer of `size` bytes whose reading ran out of memory.
[[noreturn]] void throw_answer_out_of_memory(std::size_t size);

}  // namespace vorlen
