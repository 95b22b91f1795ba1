#include "wizards/prompt.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <optional>

#include "core/activity.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/text.h"

namespace vorlen {

namespace {

void ask(const std::string& text) {
  // A progress line left on the terminal would hide the question.
  end_activity();
  std::cout << text;
  std::cout.flush();
}

enum class ChoiceCheck { valid, not_a_number, out_of_range };

// An optional sign and decimal digits make a number of any size; only those
// from 1 to `count` are a choice.
ChoiceCheck check_choice(const std::string& answer, std::size_t count, std::size_t& choice) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < answer.size() && (answer[pos] == '+' || answer[pos] == '-')) negative = answer[pos++] == '-';
  if (pos == answer.size()) return ChoiceCheck::not_a_number;
  for (std::size_t i = pos; i < answer.size(); ++i) {
    if (answer[i] < '0' || answer[i] > '9') return ChoiceCheck::not_a_number;
  }
  while (pos + 1 < answer.size() && answer[pos] == '0') ++pos;
  std::string digits = answer.substr(pos);
  if (negative || digits == "0" || digits.size() > 18) return ChoiceCheck::out_of_range;
  choice = static_cast<std::size_t>(std::stoull(digits));
  return choice <= count ? ChoiceCheck::valid : ChoiceCheck::out_of_range;
}

// While an answer is awaited, the cursor stands after the question. When a
// signal cuts the wait short, this ends that line on the way out, so the
// shell's prompt does not land after "Select a bottle number: ".
class EndLineIfInterrupted {
 public:
  EndLineIfInterrupted() = default;
  ~EndLineIfInterrupted() noexcept {
    if (std::uncaught_exceptions() > unwinding_ && interrupt_signal() != 0) {
      std::cout << '\n';
      std::cout.flush();
    }
  }
  EndLineIfInterrupted(const EndLineIfInterrupted&) = delete;
  EndLineIfInterrupted& operator=(const EndLineIfInterrupted&) = delete;

 private:
  int unwinding_ = std::uncaught_exceptions();
};

}  // namespace

std::string read_answer_line() {
  EndLineIfInterrupted end_line;
  std::string line;
  for (;;) {
    wait_until_readable(STDIN_FILENO);
    char c = 0;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) {
      throw_if_interrupted();
      continue;
    }
    if (n < 0) throw Failure("cannot read the answer from standard input");
    if (n == 0) {
      if (line.empty()) throw Failure("end of input while waiting for an answer");
      return line;
    }
    if (c == '\n') return line;
    line += c;
  }
}

std::string prompt_text(const std::string& label, const std::string& default_value) {
  ask(label + " [" + default_value + "]: ");
  std::string answer = trim(read_answer_line());
  return answer.empty() ? default_value : answer;
}

std::size_t prompt_choice(const std::string& question, std::size_t count, bool blank_line_first) {
  for (;;) {
    ask((blank_line_first ? "\n" : "") + question);
    std::size_t choice = 0;
    switch (check_choice(trim(read_answer_line()), count, choice)) {
      case ChoiceCheck::valid:
        return choice;
      case ChoiceCheck::not_a_number:
        std::cout << "Please enter a valid number.\n";
        break;
      case ChoiceCheck::out_of_range:
        std::cout << "Choice out of range.\n";
        break;
    }
  }
}

bool prompt_yes_no(const std::string& question) {
  ask(question);
  const std::string answer = ascii_lower(trim(read_answer_line()));
  return answer == "y" || answer == "yes";
}

}  // namespace vorlen
