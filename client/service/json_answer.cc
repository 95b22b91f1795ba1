#include "service/json_answer.h"

#include <string>

#include "core/errors.h"
#include "core/text.h"

namespace vorlen {

void require_utf8_answer(std::string_view text) {
  if (!is_valid_utf8(text)) throw Failure("the server's answer is not valid UTF-8");
}

void throw_unparsed_answer(bool too_deep) {
  if (too_deep)
    throw Failure("the server's answer nests deeper than " + std::to_string(JSON_DEPTH_LIMIT) +
                  " levels");
  throw Failure("the server's answer is not valid JSON");
}

void throw_answer_out_of_memory(std::size_t size) {
  throw Failure("not enough memory to read the server's answer (" + std::to_string(size) +
                " bytes)");
}

}  // namespace vorlen
