/*
 * Turns one level of the command line, the main program or a single command, into its usage and
 * help texts. `format_help` starts with the output of `format_usage` and adds the description, the
 * sections and the epilog, leaving out what is empty. Widths are counted in code points, so
 * non-ASCII placeholders stay aligned. Nothing is printed here; both functions return text.
 */
#include "frontend/help_text.h"

#include <algorithm>
#include <utility>

#include "core/text.h"

namespace vorlen {

namespace {

// Usage lines are filled up to this many code points, and help texts start
// at most at this column, whatever the terminal.
constexpr std::size_t TEXT_WIDTH = 78;
constexpr std::size_t MAX_HELP_POSITION = 24;
constexpr const char* HELP_HELP = "show this help message and exit";

std::string command_choices(const std::vector<Command>& commands) {
  std::vector<std::string> names;
  for (const Command& command : commands) names.push_back(command.name);
  return "{" + join(names, ",") + "}";
}

// Fills `parts` into lines of at most TEXT_WIDTH code points; `start` is the
// width already taken on the first line, `indent` that of every later line.
std::vector<std::string> fill_lines(const std::vector<std::string>& parts, std::size_t start,
                                    std::size_t indent) {
  // Parts are never split: one wider than the line gets a line of its own and runs past the limit.
  // Without parts the result is empty.
  std::vector<std::string> lines;
  std::string line;
  std::size_t width = start;
  for (const std::string& part : parts) {
    std::size_t part_width = code_point_count(part);
    // The extra 1 is the space before the part. An empty line takes any part, which avoids pushing
    // blank lines.
    if (!line.empty() && width + 1 + part_width > TEXT_WIDTH) {
      lines.push_back(line);
      line.clear();
      width = indent;
    }
    if (!line.empty()) {
      line += ' ';
      ++width;
    }
    line += part;
    width += part_width;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

using HelpItem = std::pair<std::string, std::string>;  // invocation, help

std::string format_section(const std::string& title, const std::vector<HelpItem>& items,
                           std::size_t help_position) {
  std::string text = "\n" + title + ":\n";
  // The 4 is two spaces of indent and two of gap. The subtraction is unsigned, so `help_position`
  // must be at least 4; `format_help` passes 14 or more, because `-h, --help` alone is 10 wide.
  std::size_t action_width = help_position - 4;
  for (const auto& [invocation, help] : items) {
    if (code_point_count(invocation) <= action_width) {
      text += "  " + pad_right(invocation, action_width) + "  " + help + "\n";
    } else {
      text += "  " + invocation + "\n" + std::string(help_position, ' ') + help + "\n";
    }
  }
  return text;
}

}  // namespace

std::string format_usage(const HelpLevel& level) {
  std::vector<std::string> options{"[-h]"};
  std::vector<std::string> positionals;
  // Options are collected apart from positionals, so usage shows them first whatever the table
  // order. `arguments` must not be null, whereas `commands` may be.
  for (const Argument& argument : *level.arguments) {
    if (!is_option(argument)) {
      positionals.push_back(placeholder_of(argument));
    } else if (argument.required) {
      options.push_back(invocation_of(argument));
    } else {
      options.push_back("[" + invocation_of(argument) + "]");
    }
  }
  if (level.commands) {
    positionals.push_back(command_choices(*level.commands));
    positionals.push_back("...");
  }

  const std::string prefix = "usage: ";
  std::vector<std::string> all{level.prog};
  all.insert(all.end(), options.begin(), options.end());
  all.insert(all.end(), positionals.begin(), positionals.end());
  std::string single = prefix + join(all, " ");
  if (code_point_count(single) <= TEXT_WIDTH) return single + "\n";

  std::size_t prog_width = code_point_count(level.prog);
  std::string text;
  // Hanging indent is used while "usage: " and the program name fill at most three quarters of the
  // width: 4 * (7 + 51) = 232 is within 3 * 78 = 234, so names of up to 51 code points qualify.
  if (4 * (prefix.size() + prog_width) <= 3 * TEXT_WIDTH) {
    std::size_t indent = prefix.size() + prog_width + 1;
    std::vector<std::string> first{level.prog};
    first.insert(first.end(), options.begin(), options.end());
    // The program name is the first part, so `lines` is not empty and `front()` is valid. Filling
    // starts after "usage: ", which is added only afterwards.
    std::vector<std::string> lines = fill_lines(first, prefix.size(), indent);
    // Positionals begin a new line even if the last option line has room.
    for (const std::string& line : fill_lines(positionals, indent, indent)) lines.push_back(line);
    text = prefix + lines.front() + "\n";
    for (std::size_t i = 1; i < lines.size(); ++i) text += std::string(indent, ' ') + lines[i] + "\n";
  } else {
    // A very long program name stands alone on the first line.
    std::size_t indent = prefix.size();
    std::vector<std::string> rest = options;
    rest.insert(rest.end(), positionals.begin(), positionals.end());
    std::vector<std::string> lines = fill_lines(rest, indent, indent);
    // Options and positionals share a line only if everything fits on one; otherwise each group is
    // filled separately.
    if (lines.size() > 1) {
      lines = fill_lines(options, indent, indent);
      for (const std::string& line : fill_lines(positionals, indent, indent)) lines.push_back(line);
    }
    text = prefix + level.prog + "\n";
    for (const std::string& line : lines) text += std::string(indent, ' ') + line + "\n";
  }
  return text;
}

std::string format_help(const HelpLevel& level) {
  std::vector<HelpItem> positionals;
  // The help switch is not in the argument table, so it is added here and the options section is
  // never empty.
  std::vector<HelpItem> options{{"-h, --help", HELP_HELP}};
  std::vector<HelpItem> commands;
  for (const Argument& argument : *level.arguments) {
    (is_option(argument) ? options : positionals).emplace_back(invocation_of(argument), argument.help);
  }
  if (level.commands) {
    for (const Command& command : *level.commands) commands.emplace_back(command.name, command.help);
  }
  // One column serves all sections, taken from the widest entry among them. With a widest entry of
  // 12 it is 16; from 20 upward it stays at 24, and longer entries move their help to the next
  // line.
  std::size_t widest = 0;
  for (const auto* items : {&positionals, &options, &commands}) {
    for (const HelpItem& item : *items) widest = std::max(widest, code_point_count(item.first));
  }
  std::size_t help_position = std::min(widest + 4, MAX_HELP_POSITION);

  std::string text = format_usage(level);
  if (!level.description.empty()) text += "\n" + level.description + "\n";
  if (!positionals.empty()) text += format_section("positional arguments", positionals, help_position);
  text += format_section("options", options, help_position);
  if (!commands.empty()) text += format_section("commands", commands, help_position);
  if (!level.epilog.empty()) text += "\n" + level.epilog + "\n";
  return text;
}

}  // namespace vorlen
