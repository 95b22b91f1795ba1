// The help and usage texts of a command table, laid out like Python's
// argparse: usage filled to 78 columns, help texts aligned in a column.
#pragma once

#include <string>
#include <vector>

#include "frontend/command_table.h"

namespace vorlen {

// One level of a command table as its texts show it: the main level, or one
// command after its word.
struct HelpLevel {
  std::string prog;
  std::string description;
  std::string epilog;
  const std::vector<Argument>* arguments;
  const std::vector<Command>* commands;  // main level only
};

// The usage text: options first, then positionals (or the command word);
// when it does not fit one line, options and positionals are filled into
// lines of their own below the program name.
std::string format_usage(const HelpLevel& level);

// Usage, description, the argument sections and the epilog. Help texts are
// kept on one line each so that paths and URLs in them stay whole.
std::string format_help(const HelpLevel& level);

}  // namespace vorlen
