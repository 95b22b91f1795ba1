/*
 * Derives from a table row the words that help, usage and errors show for it, and runs the row
 * that a parsed command names.
 */
#include "frontend/command_table.h"

#include "core/errors.h"

namespace vorlen {

bool is_option(const Argument& argument) { return argument.name.rfind("--", 0) == 0; }

// Looks only at the type of the target member, not at the name.
bool is_flag(const Argument& argument) {
  return std::holds_alternative<bool ParsedCommand::*>(argument.field);
}

std::string placeholder_of(const Argument& argument) {
  if (!argument.placeholder.empty()) return argument.placeholder;
  if (!is_option(argument)) return argument.name;
  std::string word = argument.name.substr(2);
  // Converts ASCII letters only, whatever the locale: `--windows-version` gives `WINDOWS_VERSION`.
  for (char& c : word) c = c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return word;
}

std::string label_of(const Argument& argument) {
  return is_option(argument) ? argument.name : placeholder_of(argument);
}

std::string invocation_of(const Argument& argument) {
  if (!is_option(argument)) return placeholder_of(argument);
  if (is_flag(argument)) return argument.name;
  return argument.name + " " + placeholder_of(argument);
}

// The pointer refers into `grammar.commands`, so it is valid only while that vector lives
// unchanged.
const Command* find_command(const Grammar& grammar, const std::string& name) {
  for (const Command& command : grammar.commands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

int dispatch_command(const Grammar& grammar, const ParsedCommand& parsed) {
  const Command* command = find_command(grammar, parsed.command);
  // A row without a runner fails just like an unknown word.
  if (!command || !command->run) throw Failure("unknown command '" + parsed.command + "'");
  return command->run(parsed);
}

}  // namespace vorlen
