/*
 * Turns a command line into a filled ParsedCommand, or prints help or an error instead, driven by
 * the Grammar it is given. parse_command_line walks the words once in two stages: global options
 * up to the command word, then that command's own arguments. In both, classify decides what a word
 * is, take_option consumes an option with its value, and store_value converts text and writes it
 * through the argument's member pointer. Defaults go in before their stage's words, so given
 * values overwrite them. Unrecognized words are reported only when their stage ends, so a help
 * request or a more specific error comes first.
 */
#include "frontend/arg_parser.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "core/text.h"
#include "frontend/help_text.h"

namespace vorlen {

namespace {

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
  // The part before the dot may be empty, the part after it may not: "-.5" passes because
  // digits(1, 1) is an empty range, while "-5." fails since nothing follows the dot. A second dot,
  // as in "-1.2.3", fails the digit test.
  return dot + 1 < word.size() && digits(1, dot) && digits(dot + 1, word.size());
}

// Optional sign and ASCII decimal digits, within the 64-bit range.
std::optional<std::int64_t> parse_integer(const std::string& text) {
  std::size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // Rejects empty text and a lone sign, which also makes reading text[0] below valid.
  if (start == text.size()) return std::nullopt;
  // Checked before the conversion because the "+" is skipped by hand: without this, "+-5" would
  // reach from_chars as "-5" and be accepted.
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
  // The digits are known to be good by now, so what fails here is the range:
  // "-9223372036854775808" is accepted, "9223372036854775808" is not.
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

// Positional stands for a value of either sort: a positional argument, the command word, or the
// word after an option that take_option may consume.
enum class WordKind { Positional, Option, Help, Unknown, Ambiguous };

// A default-constructed Word is a plain value; the parser uses that for whatever follows "--".
// `argument` points into the vector given to classify, which must outlive the Word, and stays null
// for Help.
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
    // Help competes with the real options, marked by its null pointer, so a prefix such as "--h"
    // is ambiguous as soon as the level has an option like "--host".
    std::vector<std::pair<std::string, const Argument*>> candidates{{"--help", nullptr}};
    for (const Argument& argument : arguments) {
      if (is_option(argument)) candidates.emplace_back(argument.name, &argument);
    }
    std::vector<std::pair<std::string, const Argument*>> matches;
    for (const auto& candidate : candidates) {
      if (candidate.first == name) {
        // An exact name wins over longer ones and drops prefix matches already gathered: with
        // "--output" and "--out" declared, "--out" means the latter in whichever order they stand.
        matches = {candidate};
        break;
      }
      // The size test keeps a bare "--", or the name part of "--=x", from being a prefix of every
      // long option.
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
    // No option matched, so the "=" splits nothing: the word may still count as a value below, and
    // then it is used whole.
    result.inline_value.reset();
  }
  // Tested after the option names, so "--name=a b" is still an option when "--name" exists, while
  // "--other thing" becomes a value.
  if (is_negative_number(word) || word.find(' ') != std::string::npos) return result;
  result.kind = WordKind::Unknown;
  return result;
}

// Stores `value` into the argument's field; an error message if it does not fit.
std::optional<std::string> store_value(const Argument& argument, const std::string& value,
                                       ParsedCommand& parsed) {
  // The member pointer's type selects the conversion. `text` points to the variant's member
  // pointer, hence two stars: one to reach it, one to apply it to `parsed`.
  if (auto text = std::get_if<std::string ParsedCommand::*>(&argument.field)) {
    parsed.**text = value;
  } else if (auto path = std::get_if<std::filesystem::path ParsedCommand::*>(&argument.field)) {
    parsed.**path = value;
  } else if (auto integer = std::get_if<std::int64_t ParsedCommand::*>(&argument.field)) {
    std::optional<std::int64_t> number = parse_integer(value);
    if (!number) return "argument " + label_of(argument) + ": invalid int value: '" + value + "'";
    parsed.**integer = *number;
  } else {
    // A bool field ignores `value` and becomes true, which is why take_option can pass an empty
    // string for a flag.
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
  // Valid only for a word of kind Option, the one kind for which classify sets a non-null
  // argument.
  const Argument& argument = *word.argument;
  if (is_flag(argument)) {
    if (word.inline_value) {
      return "argument " + argument.name + ": ignored explicit argument '" + *word.inline_value + "'";
    }
    return store_value(argument, "", parsed);
  }
  if (word.inline_value) return store_value(argument, *word.inline_value, parsed);
  // The next word must classify as a value at this same level: "-5" is taken, "-x" is refused. A
  // value that looks like an option has to be attached, as in "--name=-x".
  if (i + 1 >= args.size() || args[i + 1] == "--" ||
      classify(args[i + 1], arguments).kind != WordKind::Positional) {
    return "argument " + argument.name + ": expected one argument";
  }
  // Leaves `i` on the value, not after it; the caller's loop increment does the rest. With the
  // option at 3 and its value at 4, the loop goes on at 5.
  return store_value(argument, args[++i], parsed);
}

ParseResult show_help(const HelpLevel& level, std::ostream& out) {
  out << format_help(level);
  out.flush();
  return {std::nullopt, 0};
}

// Status 2 is what argparse uses for usage errors too; help returns 0. Both leave the parsed
// command empty, so the caller has nothing to run.
ParseResult usage_error(const HelpLevel& level, const std::string& message, std::ostream& err) {
  err << format_usage(level) << level.prog << ": error: " << message << "\n";
  err.flush();
  return {std::nullopt, 2};
}

// "-h" or "--help" at `level`: its help, or a usage error when a value was
// attached with "=".
ParseResult answer_help(const HelpLevel& level, const Word& word, std::ostream& out,
                        std::ostream& err) {
  if (word.inline_value) {
    return usage_error(level, "argument -h/--help: ignored explicit argument '" + *word.inline_value + "'",
                       err);
  }
  return show_help(level, out);
}

std::string invalid_choice(const Grammar& grammar, const std::string& word) {
  std::vector<std::string> names;
  for (const Command& command : grammar.commands) names.push_back("'" + command.name + "'");
  return "argument command: invalid choice: '" + word + "' (choose from " + join(names, ", ") + ")";
}

}  // namespace

ParseResult parse_command_line(const Grammar& grammar, const std::vector<std::string>& args,
                               std::ostream& out, std::ostream& err) {
  const HelpLevel main_level{grammar.program, grammar.description, grammar.epilog,
                             &grammar.options, &grammar.commands};
  ParsedCommand parsed;
  apply_defaults(grammar.options, parsed);
  bool options_ended = false;
  std::vector<std::string> unrecognized;

  // The main level: global options up to the command word; `i` ends just
  // past the command word.
  const Command* command = nullptr;
  std::size_t i = 0;
  // The increment still runs after the command is found and before the condition ends the loop,
  // which is what puts `i` past the command word.
  for (; i < args.size() && !command; ++i) {
    const std::string& text = args[i];
    if (!options_ended && text == "--") {
      // The flag is not reset for the second stage: after "-- command", words such as "--help" are
      // positionals of the command.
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
        return answer_help(main_level, word, out, err);
      case WordKind::Ambiguous:
        return usage_error(main_level, word.message, err);
      case WordKind::Unknown:
        // Kept for later rather than reported now, so "--bogus --help" still shows the help.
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
  const HelpLevel level{grammar.program + " " + command->name, command->description, "",
                        &command->arguments, nullptr};
  apply_defaults(command->arguments, parsed);
  std::vector<const Argument*> positionals;
  for (const Argument& argument : command->arguments) {
    if (!is_option(argument)) positionals.push_back(&argument);
  }
  std::size_t positionals_taken = 0;
  // Keyed by address within command->arguments, so the check for required options below must walk
  // that same vector, not a copy.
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
        return answer_help(level, word, out, err);
      case WordKind::Ambiguous:
        return usage_error(level, word.message, err);
      case WordKind::Unknown:
        // Global options belong before the command word; say so rather
        // than calling them unknown.
        if (Word global = classify(text, grammar.options); global.kind == WordKind::Option) {
          // Returned at once, unlike other unknown words. The lookup uses the global options' own
          // prefix rules, so an abbreviated global option gets this message too, under its full
          // name.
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
      // Positionals fill in declared order, so those with an index below positionals_taken were
      // given: with three declared and one taken, index 0 passes and 1 and 2 are missing. A
      // default does not excuse a positional from being given.
      if (positional_index++ >= positionals_taken) missing.push_back(label_of(argument));
    } else if (argument.required && !options_given.count(&argument)) {
      missing.push_back(label_of(argument));
    }
  }
  // Missing arguments are reported ahead of unrecognized ones, so a command line with both faults
  // names only the missing ones.
  if (!missing.empty()) {
    return usage_error(level, "the following arguments are required: " + join(missing, ", "), err);
  }
  if (!unrecognized.empty()) {
    return usage_error(level, "unrecognized arguments: " + join(unrecognized, " "), err);
  }
  return {std::move(parsed), 0};
}

}  // namespace vorlen
