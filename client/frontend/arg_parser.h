// A command-line grammar held as one table, and the parser that reads a
// command line with it and prints its help and usage texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "frontend/commands.h"

namespace vorlen {

// Where a value goes; the member's type decides how its word is read
// (bool: a flag without value, int64: a decimal integer, text or path as is).
using Field = std::variant<std::string ParsedCommand::*, std::filesystem::path ParsedCommand::*,
                           std::int64_t ParsedCommand::*, bool ParsedCommand::*>;

// One positional (plain name) or long option (name beginning with "--").
struct Argument {
  std::string name;
  Field field;
  std::string placeholder;  // word shown for the value; empty: derived from the name
  std::string help;
  bool required = false;    // options only; positionals are always required
  std::optional<std::string> default_value = std::nullopt;
};

// One command word with its one-line help, its own help's description
// (printed with its line breaks as written) and its arguments.
struct Command {
  std::string name;
  std::string help;
  std::string description;
  std::vector<Argument> arguments;
};

// A whole program: global options come before the command word.
struct Grammar {
  std::string program;
  std::string description;  // printed with its line breaks as written
  std::string epilog;       // likewise
  std::vector<Argument> options;
  std::vector<Command> commands;
};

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
