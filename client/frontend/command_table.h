// The table that describes a program's command line: global options, and
// one row per command with its help texts, arguments and the function that
// runs it. Parsing, help, usage and dispatch all read it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

// Runs a parsed command and returns its exit status; failures are raised.
using CommandRunner = int (*)(const ParsedCommand& parsed);

// One command word with its one-line help, its own help's description
// (printed with its line breaks as written), its arguments and its runner.
struct Command {
  std::string name;
  std::string help;
  std::string description;
  std::vector<Argument> arguments;
  CommandRunner run = nullptr;
};

// A whole program: global options come before the command word.
struct Grammar {
  std::string program;
  std::string description;  // printed with its line breaks as written
  std::string epilog;       // likewise
  std::vector<Argument> options;
  std::vector<Command> commands;
};

// True for a long option, false for a positional.
bool is_option(const Argument& argument);

// True for an option that takes no value.
bool is_flag(const Argument& argument);

// The word shown for the argument's value: its placeholder, a positional's
// name, or an option's name upper-cased with "_" for "-".
std::string placeholder_of(const Argument& argument);

// How error messages name an argument: options by name, positionals by
// their placeholder.
std::string label_of(const Argument& argument);

// How help and usage show the argument: "--name TEXT", "--flag" or "FILE".
std::string invocation_of(const Argument& argument);

// The row of `grammar` named `name`, or null.
const Command* find_command(const Grammar& grammar, const std::string& name);

// Runs the row of `grammar` that `parsed.command` names and returns its
// exit status.
int dispatch_command(const Grammar& grammar, const ParsedCommand& parsed);

}  // namespace vorlen
