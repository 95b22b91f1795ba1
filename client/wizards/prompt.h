// Questions on standard output, answers from standard input.
#pragma once

#include <cstddef>
#include <string>

namespace vorlen {

// One line from standard input without its line break. End of input is a
// failure; a signal while waiting raises Interrupted.
std::string read_answer_line();

// Shows "{label} [{default}]: " and returns the trimmed answer, or the
// default when the answer is empty.
std::string prompt_text(const std::string& label, const std::string& default_value);

// Asks `question` until the answer is a whole number from 1 to `count` and
// returns it; `blank_line_first` puts an empty line before every asking.
std::size_t prompt_choice(const std::string& question, std::size_t count, bool blank_line_first);

// Asks `question`; true only for "y" or "yes" in any case, trimmed.
bool prompt_yes_no(const std::string& question);

}  // namespace vorlen
