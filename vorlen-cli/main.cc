// Entry of `vorlen-cli`: read the settings, parse the command line, run the
// one command; run_guarded turns failures into lines and statuses.
#include <iostream>
#include <string>
#include <vector>

#include "frontend/arg_parser.h"
#include "frontend/run.h"
#include "grammar.h"

int main(int argc, char** argv) {
  return vorlen::run_guarded([&] {
    const std::vector<std::string> args = vorlen::command_arguments(argc, argv);
    const vorlen::Grammar grammar = vorlen::build_parser();
    vorlen::ParseResult result = vorlen::parse_command_line(grammar, args, std::cout, std::cerr);
    if (!result.command) return result.exit_status;
    return vorlen::dispatch_command(grammar, *result.command);
  });
}
