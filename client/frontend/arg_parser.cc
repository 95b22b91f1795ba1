#include "frontend/arg_parser.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "core/text.h"

namespace vorlen {

namespace {

// Usage lines are filled up to this many code points, and help texts start
// at most at this column, whatever the terminal.
constexpr std::size_t TEXT_WIDTH = 78;
constexpr std::size_t MAX_HELP_POSITION = 24;
constexpr const char* HELP_HELP = "show this help message and exit";

// One level of a grammar: the main level, or one command after its word.
struct Level {
  std::string prog;
  std::string description;
  std::string epilog;
  const std::vector<Argument>* arguments;
  const std::vector<Command>* commands;  // main level only
};

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

std::string command_choices(const std::vector<Command>& commands) {
  std::vector<std::string> names;
  for (const Command& command : commands) names.push_back(command.name);
  return "{" + join(names, ",") + "}";
}

// Fills `parts` into lines of at most TEXT_WIDTH code points; `start` is the
// width already taken on the first line, `indent` that of every later line.
std::vector<std::string> fill_lines(const std::vector<std::string>& parts, std::size_t start,
                                    std::size_t indent) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t width = start;
  for (const std::string& part : parts) {
    std::size_t part_width = code_point_count(part);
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

// The usage text: options first, then positionals (or the command word);
// when it does not fit one line, options and positionals are filled into
// lines of their own below the program name.
std::string format_usage(const Level& level) {
  std::vector<std::string> options{"[-h]"};
  std::vector<std::string> positionals;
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
  if (4 * (prefix.size() + prog_width) <= 3 * TEXT_WIDTH) {
    std::size_t indent = prefix.size() + prog_width + 1;
    std::vector<std::string> first{level.prog};
    first.insert(first.end(), options.begin(), options.end());
    std::vector<std::string> lines = fill_lines(first, prefix.size(), indent);
    for (const std::string& line : fill_lines(positionals, indent, indent)) lines.push_back(line);
    text = prefix + lines.front() + "\n";
    for (std::size_t i = 1; i < lines.size(); ++i) text += std::string(indent, ' ') + lines[i] + "\n";
  } else {
    // A very long program name stands alone on the first line.
    std::size_t indent = prefix.size();
    std::vector<std::string> rest = options;
    rest.insert(rest.end(), positionals.begin(), positionals.end());
    std::vector<std::string> lines = fill_lines(rest, indent, indent);
    if (lines.size() > 1) {
      lines = fill_lines(options, indent, indent);
      for (const std::string& line : fill_lines(positionals, indent, indent)) lines.push_back(line);
    }
    text = prefix + level.prog + "\n";
    for (const std::string& line : lines) text += std::string(indent, ' ') + line + "\n";
  }
  return text;
}

using HelpItem = std::pair<std::string, std::string>;  // invocation, help

std::string format_section(const std::string& title, const std::vector<HelpItem>& items,
                           std::size_t help_position) {
  std::string text = "\n" + title + ":\n";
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

// Usage, description, the argument sections and the epilog. Help texts are
// kept on one line each so that paths and URLs in them stay whole.
std::string format_help(const Level& level) {
  std::vector<HelpItem> positionals;
  std::vector<HelpItem> options{{"-h, --help", HELP_HELP}};
  std::vector<HelpItem> commands;
  for (const Argument& argument : *level.arguments) {
    (is_option(argument) ? options : positionals).emplace_back(invocation_of(argument), argument.help);
  }
  if (level.commands) {
    for (const Command& command : *level.commands) commands.emplace_back(command.name, command.help);
  }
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

// "-5", "-0.5", "-.5": words that are values, not options.
bool is_negative_number(const std::string& word) {
  if (word.size() < 2 || word[0] != '-') return false;
  std::size_t dot = word.find('.');
  auto digits = [&](std::size_t from, std::size_t to) {
    return std::all_of(word.begin() + static_cast<std::ptrdiff_t>(from),
                       word.begin() + static_cast<std::ptrdiff_t>(to),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dot == std::string::npos) return digits(1, word.size());
  return dot + 1 < word.size() && digits(1, dot) && digits(dot + 1, word.size());
}

// Optional sign and ASCII decimal digits, within the 64-bit range.
std::optional<std::int64_t> parse_integer(const std::string& text) {
  std::size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (start == text.size()) return std::nullopt;
  if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes "-" but not "+"; reading the sign with the digits keeps
  // the most negative value in range.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  const char* last = text.data() + text.size();
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

enum class WordKind { Positional, Option, Help, Unknown, Ambiguous };

struct Word {
  WordKind kind = WordKind::Positional;
  const Argument* argument = nullptr;       // the option, for Option
  std::optional<std::string> inline_value;  // what followed "="
  std::string message;                      // for Ambiguous
};

// What `word` is at a level with `arguments`: an exact or unambiguous prefix
// of a long option (value possibly after "="), the help switch, or a value.
// Like argparse, "-", negative numbers and words with a space that name no
// option are values.
Word classify(const std::string& word, const std::vector<Argument>& arguments) {
  Word result;
  if (word.size() < 2 || word[0] != '-') return result;
  if (word == "-h") {
    result.kind = WordKind::Help;
    return result;
  }
  if (word.rfind("--", 0) == 0) {
    std::string name = word;
    std::size_t equals = word.find('=');
    if (equals != std::string::npos) {
      name = word.substr(0, equals);
      result.inline_value = word.substr(equals + 1);
    }
    std::vector<std::pair<std::string, const Argument*>> candidates{{"--help", nullptr}};
    for (const Argument& argument : arguments) {
      if (is_option(argument)) candidates.emplace_back(argument.name, &argument);
    }
    std::vector<std::pair<std::string, const Argument*>> matches;
    for (const auto& candidate : candidates) {
      if (candidate.first == name) {
        matches = {candidate};
        break;
      }
      if (name.size() > 2 && candidate.first.rfind(name, 0) == 0) matches.push_back(candidate);
    }
    if (matches.size() == 1) {
      result.kind = matches.front().second ? WordKind::Option : WordKind::Help;
      result.argument = matches.front().second;
      return result;
    }
    if (matches.size() > 1) {
      std::vector<std::string> names;
      for (const auto& match : matches) names.push_back(match.first);
      result.kind = WordKind::Ambiguous;
      result.message = "ambiguous option: " + word + " could match " + join(names, ", ");
      return result;
    }
    result.inline_value.reset();
  }
  if (is_negative_number(word) || word.find(' ') != std::string::npos) return result;
  result.kind = WordKind::Unknown;
  return result;
}

// Stores `value` into the argument's field; an error message if it does not fit.
std::optional<std::string> store_value(const Argument& argument, const std::string& value,
                                       ParsedCommand& parsed) {
  if (auto text = std::get_if<std::string ParsedCommand::*>(&argument.field)) {
    parsed.**text = value;
  } else if (auto path = std::get_if<std::filesystem::path ParsedCommand::*>(&argument.field)) {
    parsed.**path = value;
  } else if (auto integer = std::get_if<std::int64_t ParsedCommand::*>(&argument.field)) {
    std::optional<std::int64_t> number = parse_integer(value);
    if (!number) return "argument " + label_of(argument) + ": invalid int value: '" + value + "'";
    parsed.**integer = *number;
  } else {
    parsed.*std::get<bool ParsedCommand::*>(argument.field) = true;
  }
  return std::nullopt;
}

void apply_defaults(const std::vector<Argument>& arguments, ParsedCommand& parsed) {
  for (const Argument& argument : arguments) {
    if (argument.default_value) store_value(argument, *argument.default_value, parsed);
  }
}

// Takes the option at args[i] and its value (after "=" or the next word,
// which must not look like an option); moves `i` past what it used.
std::optional<std::string> take_option(const Word& word, const std::vector<std::string>& args,
                                       std::size_t& i, const std::vector<Argument>& arguments,
                                       ParsedCommand& parsed) {
  const Argument& argument = *word.argument;
  if (is_flag(argument)) {
    if (word.inline_value) {
      return "argument " + argument.name + ": ignored explicit argument '" + *word.inline_value + "'";
    }
    return store_value(argument, "", parsed);
  }
  if (word.inline_value) return store_value(argument, *word.inline_value, parsed);
  if (i + 1 >= args.size() || args[i + 1] == "--" ||
      classify(args[i + 1], arguments).kind != WordKind::Positional) {
    return "argument " + argument.name + ": expected one argument";
  }
  return store_value(argument, args[++i], parsed);
}

ParseResult show_help(const Level& level, std::ostream& out) {
  out << format_help(level);
  out.flush();
  return {std::nullopt, 0};
}

ParseResult usage_error(const Level& level, const std::string& message, std::ostream& err) {
  err << format_usage(level) << level.prog << ": error: " << message << "\n";
  err.flush();
  return {std::nullopt, 2};
}

std::string invalid_choice(const Grammar& grammar, const std::string& word) {
  std::vector<std::string> names;
  for (const Command& command : grammar.commands) names.push_back("'" + command.name + "'");
  return "argument command: invalid choice: '" + word + "' (choose from " + join(names, ", ") + ")";
}

}  // namespace

ParseResult parse_command_line(const Grammar& grammar, const std::vector<std::string>& args,
                               std::ostream& out, std::ostream& err) {
  const Level main_level{grammar.program, grammar.description, grammar.epilog, &grammar.options,
                         &grammar.commands};
  ParsedCommand parsed;
  apply_defaults(grammar.options, parsed);
  bool options_ended = false;
  std::vector<std::string> unrecognized;

  // The main level: global options up to the command word; `i` ends just
  // past the command word.
  const Command* command = nullptr;
  std::size_t i = 0;
  for (; i < args.size() && !command; ++i) {
    const std::string& text = args[i];
    if (!options_ended && text == "--") {
      options_ended = true;
      continue;
    }
    Word word = options_ended ? Word{} : classify(text, grammar.options);
    switch (word.kind) {
      case WordKind::Positional:
        command = find_command(grammar, text);
        if (!command) return usage_error(main_level, invalid_choice(grammar, text), err);
        break;
      case WordKind::Help:
        if (word.inline_value) {
          return usage_error(main_level,
                             "argument -h/--help: ignored explicit argument '" + *word.inline_value + "'",
                             err);
        }
        return show_help(main_level, out);
      case WordKind::Ambiguous:
        return usage_error(main_level, word.message, err);
      case WordKind::Unknown:
        unrecognized.push_back(text);
        break;
      case WordKind::Option:
        if (auto error = take_option(word, args, i, grammar.options, parsed)) {
          return usage_error(main_level, *error, err);
        }
        break;
    }
  }
  if (!command) return usage_error(main_level, "the following arguments are required: command", err);
  if (!unrecognized.empty()) {
    return usage_error(main_level, "unrecognized arguments: " + join(unrecognized, " "), err);
  }
  parsed.command = command->name;

  // The command's level: its positionals and options in any order.
  const Level level{grammar.program + " " + command->name, command->description, "",
                    &command->arguments, nullptr};
  apply_defaults(command->arguments, parsed);
  std::vector<const Argument*> positionals;
  for (const Argument& argument : command->arguments) {
    if (!is_option(argument)) positionals.push_back(&argument);
  }
  std::size_t positionals_taken = 0;
  std::set<const Argument*> options_given;
  for (; i < args.size(); ++i) {
    const std::string& text = args[i];
    if (!options_ended && text == "--") {
      options_ended = true;
      continue;
    }
    Word word = options_ended ? Word{} : classify(text, command->arguments);
    switch (word.kind) {
      case WordKind::Positional:
        if (positionals_taken < positionals.size()) {
          if (auto error = store_value(*positionals[positionals_taken], text, parsed)) {
            return usage_error(level, *error, err);
          }
          ++positionals_taken;
        } else {
          unrecognized.push_back(text);
        }
        break;
      case WordKind::Help:
        if (word.inline_value) {
          return usage_error(level,
                             "argument -h/--help: ignored explicit argument '" + *word.inline_value + "'",
                             err);
        }
        return show_help(level, out);
      case WordKind::Ambiguous:
        return usage_error(level, word.message, err);
      case WordKind::Unknown:
        // Global options belong before the command word; say so rather
        // than calling them unknown.
        if (Word global = classify(text, grammar.options); global.kind == WordKind::Option) {
          return usage_error(level,
                             "argument " + global.argument->name + ": must come before the command word",
                             err);
        }
        unrecognized.push_back(text);
        break;
      case WordKind::Option:
        if (auto error = take_option(word, args, i, command->arguments, parsed)) {
          return usage_error(level, *error, err);
        }
        options_given.insert(word.argument);
        break;
    }
  }

  std::vector<std::string> missing;
  std::size_t positional_index = 0;
  for (const Argument& argument : command->arguments) {
    if (!is_option(argument)) {
      if (positional_index++ >= positionals_taken) missing.push_back(label_of(argument));
    } else if (argument.required && !options_given.count(&argument)) {
      missing.push_back(label_of(argument));
    }
  }
  if (!missing.empty()) {
    return usage_error(level, "the following arguments are required: " + join(missing, ", "), err);
  }
  if (!unrecognized.empty()) {
    return usage_error(level, "unrecognized arguments: " + join(unrecognized, " "), err);
  }
  return {std::move(parsed), 0};
}

}  // namespace vorlen
