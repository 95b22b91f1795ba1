// The parser that reads a command line with a program's command table and
// prints its help and usage texts.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "frontend/command_table.h"

namespace vorlen {

// The parsed command, or the exit status after help (0) or a usage error (2)
// was printed.
struct ParseResult {
  std::optional<ParsedCommand> command;
  int exit_status = 0;
};

// Parses `args` (without the program name) with `grammar`; help goes to
// `out`, usage errors to `err`.
ParseResult parse_command_line(const Grammar& grammar, const std::vector<std::string>& args,
                               std::ostream& out, std::ostream& err);

}  // namespace vorlen
