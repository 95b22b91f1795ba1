// Feeds arbitrary bytes, split at NUL bytes into words, as the command line
// of both programs.
#include <cstdlib>
#include <sstream>

#include "core/errors.h"
#include "frontend/arg_parser.h"
#include "frontend/client_grammar.h"
#include "fuzz_input_file.h"
#include "grammar.h"

namespace {

// Each grammar is built once: parsing is what is under test, and the full
// grammar reads the settings file (a default one in the scratch HOME).
const vorlen::Grammar* client_grammar = nullptr;
const vorlen::Grammar* full_grammar = nullptr;

void parse_with(const vorlen::Grammar& grammar, const std::vector<std::string>& words) {
  std::ostringstream out, err;
  const vorlen::ParseResult result = vorlen::parse_command_line(grammar, words, out, err);
  // Either a command word was taken, or help (status 0) or a usage error
  // (status 2) was printed.
  bool sound = false;
  if (result.command) {
    sound = !result.command->command.empty();
  } else if (result.exit_status == 0) {
    sound = !out.str().empty() && err.str().empty();
  } else {
    sound = result.exit_status == 2 && out.str().empty() && !err.str().empty();
  }
  if (!sound) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("HOME", vorlen::fuzzing::scratch_root().c_str(), 1);
  client_grammar = new vorlen::Grammar(vorlen::build_client_parser("client"));
  full_grammar = new vorlen::Grammar(vorlen::build_parser());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words;
  std::string_view rest = vorlen::fuzzing::as_text(data, size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    words.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  parse_with(*client_grammar, words);
  parse_with(*full_grammar, words);
  return 0;
}
