/*
 * Checks the command-line parser from outside: each test passes words to `parse`, which runs
 * `parse_command_line` over the small `prog` grammar and keeps the result with both output
 * streams. Two table tests cover accepted lines and usage errors, and one checks that help is
 * found at each level. The last two compare whole help texts, so spacing, order and line breaks
 * are part of what they fix. A change to the grammar's names, help texts or defaults therefore
 * changes expected values throughout. No state is shared, since `parse` builds a new grammar and
 * new streams on every call.
 */
#include "frontend/arg_parser.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/text.h"

namespace vorlen {
namespace {

// A small grammar with what the real ones need: a defaulted global option,
// an integer and a path positional, a required option, two options that
// share a prefix, a flag and a placeholder with a non-ASCII character.
Grammar test_grammar() {
  Grammar grammar;
  grammar.program = "prog";
  // The blank line and the leading spaces show up unchanged in the main help test, so reflowing or
  // trimming this text would make that test fail.
  grammar.description = "First line \u2014 kept.\n\n  Indented line, kept as written.";
  grammar.epilog = "examples:\n  prog get 1 out --name x";
  grammar.options = {{"--server", &ParsedCommand::server, "URL", "Server", false, "http://default"}};
  // The rows name no runner, so `run` stays null; these tests parse and print but do not dispatch.
  // Their order matters, because the choices `{list,get}` and the command list in the help follow
  // it.
  grammar.commands = {
      {"list", "List things", "", {}},
      {"get", "Get one thing", "Get it.\nSecond line.",
       {
           {"archive_id", &ParsedCommand::archive_id, "ID", "Numeric ID"},
           {"output", &ParsedCommand::output, "DEST", "Where to"},
           {"--name", &ParsedCommand::name, "TEXT", "Name", true},
           {"--bottle-name", &ParsedCommand::bottle_name, "TEXT", "Bottle name"},
           {"--bottles-dir", &ParsedCommand::bottles_dir, "DIR", "Directory", false, "/default/dir"},
           {"--tags", &ParsedCommand::tags, "TAG[,TAG\u2026]", "Tags"},
           {"--windows-version", &ParsedCommand::windows_version, "", "Windows version"},
           {"--replace", &ParsedCommand::replace, "", "Replace"},
       }},
  };
  return grammar;
}

struct Outcome {
  ParseResult result;
  std::string out;
  std::string err;
};

// The two texts start out empty and are filled from the streams once the parser has returned. The
// result may outlive the temporary grammar, because `ParsedCommand` holds its own strings, paths
// and numbers.
Outcome parse(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Outcome outcome{parse_command_line(test_grammar(), args, out, err), "", ""};
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

// `std::getline` drops the line break, and a final one adds no empty last line: "a\n\nb\n" gives
// "a", "" and "b". So `back()` on an error text is the last printed line, while empty text gives
// an empty list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ArgParser, AcceptsPrefixesEqualsFormsAndAnyOrder) {
  // The defaults describe what `get 1 out --name n` yields, so a row lists only what differs.
  // Values are filled by position: a row that changes `bottles_dir` must repeat `server`,
  // `name_value` and `bottle_name` before it.
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string server = "http://default";
    std::string name_value = "n";
    std::string bottle_name = "";
    std::string bottles_dir = "/default/dir";
    std::int64_t archive_id = 1;
    bool replace = false;
  };
  // Some rows mark exact limits. `--s=x=y` is split at the first equals sign, leaving the value
  // `x=y`. `--bottles` fits only `--bottles-dir`, because `--bottle-name` has a dash where the `s`
  // would be. The smallest ID has a magnitude one above `INT64_MAX`, so reading the digits as a
  // positive number and negating it afterwards would not work. After `--`, the word `-7` is read
  // as the ID.
  const Row rows[] = {
      {"defaults", {"get", "1", "out", "--name", "n"}},
      {"global with equals", {"--server=http://h/", "get", "1", "out", "--name", "n"}, "http://h/"},
      {"global prefix", {"--ser", "http://h", "get", "1", "out", "--name", "n"}, "http://h"},
      {"global prefix with equals", {"--s=x=y", "get", "1", "out", "--name=n"}, "x=y"},
      {"options before positionals", {"get", "--name", "n", "1", "out"}},
      {"options between positionals", {"get", "1", "--na", "n", "out"}},
      {"empty value after equals", {"get", "1", "out", "--name="}, "http://default", ""},
      {"last repetition wins", {"get", "1", "out", "--name", "a", "--name", "n"}},
      {"value that is a negative number", {"get", "1", "out", "--name", "-5"}, "http://default", "-5"},
      {"value with a space and a dash", {"get", "1", "out", "--name", "-a b"}, "http://default", "-a b"},
      {"value dash alone", {"get", "1", "out", "--name", "-"}, "http://default", "-"},
      {"exact name beats prefix", {"get", "1", "out", "--name", "n", "--bottle-name", "b"},
       "http://default", "n", "b"},
      {"unique prefix of one of two", {"get", "1", "out", "--name", "n", "--bottles", "d"},
       "http://default", "n", "", "d"},
      {"flag prefix", {"get", "1", "out", "--name", "n", "--rep"}, "http://default", "n", "",
       "/default/dir", 1, true},
      {"negative ID", {"get", "-3", "out", "--name", "n"}, "http://default", "n", "", "/default/dir", -3},
      {"plus sign", {"get", "+3", "out", "--name", "n"}, "http://default", "n", "", "/default/dir", 3},
      {"largest ID", {"get", "9223372036854775807", "out", "--name", "n"}, "http://default", "n", "",
       "/default/dir", INT64_MAX},
      {"smallest ID", {"get", "-9223372036854775808", "out", "--name", "n"}, "http://default", "n",
       "", "/default/dir", INT64_MIN},
      {"double dash ends options", {"get", "--name", "n", "--", "-7", "out"}, "http://default", "n",
       "", "/default/dir", -7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome r = parse(row.args);
    // This has to be an assertion that stops the test, because the next line dereferences the
    // optional. The rows after a failing one are then not run, and the parser's error text is
    // shown as the reason.
    ASSERT_TRUE(r.result.command) << r.err;
    const ParsedCommand& parsed = *r.result.command;
    // The command word and the output are compared with fixed texts, since every row uses `get`
    // and `out`.
    EXPECT_EQ(parsed.command, "get");
    EXPECT_EQ(parsed.server, row.server);
    EXPECT_EQ(parsed.name, row.name_value);
    EXPECT_EQ(parsed.bottle_name, row.bottle_name);
    EXPECT_EQ(parsed.bottles_dir, row.bottles_dir);
    EXPECT_EQ(parsed.archive_id, row.archive_id);
    EXPECT_EQ(parsed.output, "out");
    EXPECT_EQ(parsed.replace, row.replace);
    // A successful parse must print nothing at all, neither help nor a warning.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(ArgParser, UsageErrorsGoToStandardErrorWithStatusTwo) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // the last line of standard error
  };
  // The two prefixes stand for the two levels that can report an error: the command's own parser
  // and the main one. The single error at the `list` level spells out its prefix in its row.
  const std::string get = "prog get: error: ";
  const std::string main = "prog: error: ";
  // The ID rows surround the accepted form: a sign and ASCII digits within 64 bits.
  // 9223372036854775808 is one above the largest value and must be refused, not wrapped. `-1.5`
  // gets as far as the integer check, so it counts as a positional, whereas `-x` is reported as
  // unrecognized. `--bottle` begins two option names and is refused with both listed in table
  // order. Missing positionals are named by placeholder, as in `ID, DEST`, and options by name.
  const Row rows[] = {
      {"no arguments", {}, main + "the following arguments are required: command"},
      {"unknown command", {"nope"},
       main + "argument command: invalid choice: 'nope' (choose from 'list', 'get')"},
      {"command word by prefix", {"ge"},
       main + "argument command: invalid choice: 'ge' (choose from 'list', 'get')"},
      {"global without value", {"--server"}, main + "argument --server: expected one argument"},
      {"unknown global", {"-x", "list"}, main + "unrecognized arguments: -x"},
      {"missing required option", {"get", "1", "out"},
       get + "the following arguments are required: --name"},
      {"missing positionals", {"get", "--name", "n"},
       get + "the following arguments are required: ID, DEST"},
      {"ID letters", {"get", "abc", "o", "--name", "n"}, get + "argument ID: invalid int value: 'abc'"},
      {"ID decimal", {"get", "1.5", "o", "--name", "n"}, get + "argument ID: invalid int value: '1.5'"},
      {"ID negative decimal", {"get", "-1.5", "o", "--name", "n"},
       get + "argument ID: invalid int value: '-1.5'"},
      {"ID empty", {"get", "", "o", "--name", "n"}, get + "argument ID: invalid int value: ''"},
      {"ID sign only", {"get", "+", "o", "--name", "n"}, get + "argument ID: invalid int value: '+'"},
      {"ID with space", {"get", " 3", "o", "--name", "n"}, get + "argument ID: invalid int value: ' 3'"},
      {"ID hexadecimal", {"get", "0x10", "o", "--name", "n"},
       get + "argument ID: invalid int value: '0x10'"},
      {"ID non-ASCII digit", {"get", "\xD9\xA3", "o", "--name", "n"},
       get + "argument ID: invalid int value: '\xD9\xA3'"},
      {"ID overflow", {"get", "9223372036854775808", "o", "--name", "n"},
       get + "argument ID: invalid int value: '9223372036854775808'"},
      {"ID underflow", {"get", "-9223372036854775809", "o", "--name", "n"},
       get + "argument ID: invalid int value: '-9223372036854775809'"},
      {"unknown option", {"get", "1", "o", "--name", "n", "--nope"},
       get + "unrecognized arguments: --nope"},
      {"extra positional", {"get", "1", "o", "x", "--name", "n"}, get + "unrecognized arguments: x"},
      {"option at the end without value", {"get", "1", "o", "--name"},
       get + "argument --name: expected one argument"},
      {"option followed by an option", {"get", "1", "o", "--name", "--replace"},
       get + "argument --name: expected one argument"},
      {"option followed by double dash", {"get", "1", "o", "--name", "--", "x"},
       get + "argument --name: expected one argument"},
      {"global after command word", {"get", "1", "o", "--name", "n", "--server", "http://h"},
       get + "argument --server: must come before the command word"},
      {"global prefix after command word", {"list", "--serv=http://h"},
       "prog list: error: argument --server: must come before the command word"},
      {"ambiguous prefix", {"get", "1", "o", "--name", "n", "--bottle", "x"},
       get + "ambiguous option: --bottle could match --bottle-name, --bottles-dir"},
      {"value given to a flag", {"get", "1", "o", "--name", "n", "--replace=yes"},
       get + "argument --replace: ignored explicit argument 'yes'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome r = parse(row.args);
    // No command may come back with an error, so a caller that checks only the optional cannot run
    // a half-parsed line.
    EXPECT_FALSE(r.result.command);
    EXPECT_EQ(r.result.exit_status, 2);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = lines_of(r.err);
    // At least two lines are needed, the usage and the error; with a single line, `front()` and
    // `back()` would be the same one. Stopping here also keeps both calls away from an empty list.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), row.error);
    // The usage shown is that of the level where the error was found.
    std::string level = row.error.substr(0, row.error.find(": error: "));
    // `rfind` with position 0 tests for a prefix only. For "prog get: error: ..." the level is
    // "prog get", and the first line must begin "usage: prog get [-h]". The " [-h]" matters for
    // the main level: without it, "usage: prog" would also accept the usage of a command.
    EXPECT_EQ(lines.front().rfind("usage: " + level + " [-h]", 0), 0u) << lines.front();
  }
}

// Help wins over errors that would otherwise follow: `-h nope` never complains about the command
// word, and `get --help` does not ask for the missing ID, DEST or `--name`.
TEST(ArgParser, HelpAtEveryLevelGoesToStandardOutput) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    // Only the beginning of the output is compared. The rows for `get` stop after `--name TEXT`,
    // since that usage runs over several lines.
    const char* usage_start;
  };
  // `{"get", "-3", "x", "-h"}` shows that `-3` is taken as a positional while the later `-h` is
  // still seen as a switch.
  const Row rows[] = {
      {"short switch", {"-h"}, "usage: prog [-h] [--server URL] {list,get} ...\n"},
      {"long switch", {"--help"}, "usage: prog [-h] [--server URL] {list,get} ...\n"},
      {"prefix of --help", {"--he"}, "usage: prog [-h] [--server URL] {list,get} ...\n"},
      {"after a global", {"--server", "x", "-h"}, "usage: prog [-h] [--server URL] {list,get} ...\n"},
      {"before a bad command word", {"-h", "nope"}, "usage: prog [-h] [--server URL] {list,get} ...\n"},
      {"command", {"list", "-h"}, "usage: prog list [-h]\n"},
      {"command, long", {"list", "--help"}, "usage: prog list [-h]\n"},
      {"command without its required arguments", {"get", "--help"}, "usage: prog get [-h] --name TEXT"},
      {"command after positionals", {"get", "-3", "x", "-h"}, "usage: prog get [-h] --name TEXT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome r = parse(row.args);
    EXPECT_FALSE(r.result.command);
    EXPECT_EQ(r.result.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(row.usage_start, 0), 0u) << r.out;
  }
}

// The help column follows from the widest entry: `--server URL` has 12 characters, plus two of
// indent and two of gap, so each help text starts after 16. Commands share that column with the
// options.
TEST(ArgParser, MainHelpKeepsLineBreaksAndListsCommandsInOrder) {
  Outcome r = parse({"--help"});
  EXPECT_EQ(r.out,
            "usage: prog [-h] [--server URL] {list,get} ...\n"
            "\n"
            "First line \u2014 kept.\n"
            "\n"
            "  Indented line, kept as written.\n"
            "\n"
            "options:\n"
            "  -h, --help    show this help message and exit\n"
            "  --server URL  Server\n"
            "\n"
            "commands:\n"
            "  list          List things\n"
            "  get           Get one thing\n"
            "\n"
            "examples:\n"
            "  prog get 1 out --name x\n");
}

// `--windows-version WINDOWS_VERSION` has 33 characters, so the help column stops at its limit of
// 24 and that entry puts its help on the next line. The `--tags` entry is 17 code points but 19
// bytes in UTF-8; padding by bytes would pull its help two columns to the left. Later usage lines
// are indented by 16, the width of "usage: prog get ".
TEST(ArgParser, CommandHelpAlignsByCodePointsAndWrapsUsage) {
  Outcome r = parse({"get", "-h"});
  EXPECT_EQ(r.out,
            "usage: prog get [-h] --name TEXT [--bottle-name TEXT] [--bottles-dir DIR]\n"
            "                [--tags TAG[,TAG\u2026]] [--windows-version WINDOWS_VERSION]\n"
            "                [--replace]\n"
            "                ID DEST\n"
            "\n"
            "Get it.\n"
            "Second line.\n"
            "\n"
            "positional arguments:\n"
            "  ID                    Numeric ID\n"
            "  DEST                  Where to\n"
            "\n"
            "options:\n"
            "  -h, --help            show this help message and exit\n"
            "  --name TEXT           Name\n"
            "  --bottle-name TEXT    Bottle name\n"
            "  --bottles-dir DIR     Directory\n"
            "  --tags TAG[,TAG\u2026]     Tags\n"
            "  --windows-version WINDOWS_VERSION\n"
            "                        Windows version\n"
            "  --replace             Replace\n");
  // The width is counted in code points, as in the usage filling. Help rows themselves are not
  // wrapped, so this bound holds for them only while the texts in the test grammar stay short.
  for (const std::string& line : lines_of(r.out)) EXPECT_LE(code_point_count(line), 78u) << line;
}

}  // namespace
}  // namespace vorlen
