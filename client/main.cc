// Entry of `client`, the reduced front-end: the same operations with a
// short grammar and built-in defaults only.
#include <iostream>
#include <string>
#include <vector>

#include "core/paths.h"
#include "frontend/arg_parser.h"
#include "frontend/client_grammar.h"
#include "frontend/run.h"

int main(int argc, char** argv) {
  return vorlen::run_guarded([&] {
    const std::string started_as = argc > 0 && argv[0] ? argv[0] : "client";
    const std::vector<std::string> args = vorlen::command_arguments(argc, argv);
    const std::string program = vorlen::final_component(started_as);
    const vorlen::Grammar grammar = vorlen::build_client_parser(program);
    vorlen::ParseResult result = vorlen::parse_command_line(grammar, args, std::cout, std::cerr);
    if (!result.command) return result.exit_status;
    return vorlen::dispatch_command(grammar, *result.command);
  });
}
