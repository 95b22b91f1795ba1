/*
 * Runs parse_bottle_yml on real files: the tests put bytes into a temporary directory through the
 * fixture's write(), parse them and compare the whole map, so an unexpected key fails just as a
 * missing one does. write() reuses one path, so each file must be parsed or moved away before the
 * next call in the same test. Apart from the line rules, the tests pin down which paths are
 * refused and that size alone, up to the limit, loses no keys.
 */
#include "local/bottle_yml.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/scoped_temp.h"

namespace vorlen {
namespace {

using Settings = std::map<std::string, std::string>;

// GoogleTest builds a new fixture for each TEST_F, so no test sees files left by another.
class BottleYml : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& content) {
    std::filesystem::path path = dir.path() / "bottle.yml";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller parses it. Binary mode keeps CR and LF bytes exactly as the rows give
    // them.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  TempDir dir{"vorlen-yml-"};
};

TEST_F(BottleYml, ScansTopLevelLines) {
  struct Row {
    const char* name;
    std::string content;
    Settings expected;
  };
  // Quotes are stripped after trimming and only from the ends: '''x'' ' loses three in front and
  // one behind, and the space then exposed stays, giving "x'' ". Literals such as "a\x1c" "b: c"
  // are split because a hex escape would otherwise swallow the b.
  const Row rows[] = {
      {"single quotes removed", "Name: 'My Game'\n", {{"Name", "My Game"}}},
      {"double quotes kept", "Name: \"My Game\"\n", {{"Name", "\"My Game\""}}},
      {"empty value", "Name:\n", {{"Name", ""}}},
      {"only quotes", "Name: ''\n", {{"Name", ""}}},
      {"several quotes each side", "Name: '''x'' '\n", {{"Name", "x'' "}}},
      {"white space then quotes, not again", "Name:  ' x ' \t\n", {{"Name", " x "}}},
      {"indented by spaces skipped", "  Name: nested\n", {}},
      {"indented by a tab never matches", "\tName: tabbed\n", {}},
      {"space before colon", "Name : spaced\n", {}},
      {"lower-case key", "name: lower\n", {}},
      {"value with colons", "Name: 'Game: Remastered'\n", {{"Name", "Game: Remastered"}}},
      {"no colon", "Name\n", {}},
      {"other keys ignored", "DXVK: dxvk-2.3\nArch: win64\n", {{"Arch", "win64"}}},
      {"last one wins", "Runner: a\nRunner: b\n", {{"Runner", "b"}}},
      {"no final line break", "Windows: win10", {{"Windows", "win10"}}},
      {"comment not interpreted", "Arch: win64 # comment\n", {{"Arch", "win64 # comment"}}},
      {"CR", "Arch: win32\rName: n\r", {{"Arch", "win32"}, {"Name", "n"}}},
      {"CRLF", "Arch: win32\r\nName: n\r\n", {{"Arch", "win32"}, {"Name", "n"}}},
      {"VT", "Arch: a\x0bName: n", {{"Arch", "a"}, {"Name", "n"}}},
      {"FF", "Arch: a\x0cName: n", {{"Arch", "a"}, {"Name", "n"}}},
      {"FS", "Arch: a\x1cName: n", {{"Arch", "a"}, {"Name", "n"}}},
      {"GS", "Arch: a\x1dName: n", {{"Arch", "a"}, {"Name", "n"}}},
      {"RS", "Arch: a\x1eName: n", {{"Arch", "a"}, {"Name", "n"}}},
      {"NEL", "Arch: a\xC2\x85Name: n", {{"Arch", "a"}, {"Name", "n"}}},
      {"LINE SEPARATOR", "Arch: a\xE2\x80\xA8Name: n", {{"Arch", "a"}, {"Name", "n"}}},
      {"PARAGRAPH SEPARATOR", "Arch: a\xE2\x80\xA9Name: n", {{"Arch", "a"}, {"Name", "n"}}},
      {"line break mid-value splits", "Name: a\x1c" "b: c\n", {{"Name", "a"}}},
      {"US is no line break", "Name: a\x1f" "b\n", {{"Name", "a\x1f" "b"}}},
      {"invalid UTF-8 dropped", "Name: Caf\xC3\xA9\xFF\xC3\n", {{"Name", "Caf\xC3\xA9"}}},
      {"invalid byte joins key", "Na\x80me: x\n", {{"Name", "x"}}},
      {"no-break space trimmed", "Env: x\nEnvironment:\xC2\xA0Gaming\xC2\xA0\n",
       {{"Environment", "Gaming"}}},
      {"empty file", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_bottle_yml(write(row.content)), row.expected);
  }
}

TEST_F(BottleYml, ReadsAFileAsBottlesWritesIt) {
  const std::string content =
      "Arch: win64\n"
      "Creation_Date: '2024-05-01 10:00:00.000000'\n"
      "DXVK: dxvk-2.3\n"
      "Environment: Gaming\n"
      "Name: 'Game: Remastered'\n"
      "Parameters:\n"
      "  Name: nested\n"
      "  dxvk: true\n"
      "Runner: soda-9.0-1\n"
      "Windows: win10\n";
  // The indented Name follows the real one, so if indented lines were accepted, last-wins would
  // turn the result into "nested".
  EXPECT_EQ(parse_bottle_yml(write(content)),
            (Settings{{"Arch", "win64"}, {"Environment", "Gaming"}, {"Name", "Game: Remastered"},
                      {"Runner", "soda-9.0-1"}, {"Windows", "win10"}}));
}

TEST_F(BottleYml, RefusesWhatIsNotASmallRegularFile) {
  const std::filesystem::path missing = dir.path() / "missing.yml";
  EXPECT_THROW(parse_bottle_yml(missing), NotFoundError);

  // A FIFO must be refused at once, not block the scan waiting for a writer.
  const std::filesystem::path fifo = dir.path() / "fifo.yml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Above 64 MiB is refused by its size alone (a sparse file, nothing read).
  const std::filesystem::path huge = dir.path() / "huge.yml";
  // 67108865 bytes, one more than the largest size accepted.
  std::filesystem::resize_file(write(""), 64 * 1048576 + 1);
  std::filesystem::rename(dir.path() / "bottle.yml", huge);
  for (const std::filesystem::path& path : {fifo, dir.path(), huge}) {
    SCOPED_TRACE(path.string());
    // Handlers are tried in order, so NotFoundError comes first to keep a wrong "missing" report
    // from passing as a plain Failure.
    try {
      parse_bottle_yml(path);
      ADD_FAILURE() << "no failure";
    } catch (const NotFoundError&) {
      ADD_FAILURE() << "reported as missing";
    } catch (const Failure& failure) {
      EXPECT_NE(std::string(failure.what()).find("'" + path.string() + "'"), std::string::npos)
          << failure.what();
    }
  }
}

TEST_F(BottleYml, ReadsFilesBeyondOneMebibyte) {
  // Long override lists make real files this large; the key after them counts.
  const std::string filler = "  - " + std::string(60, 'x') + "\n";
  // Filler lines have 65 bytes, so the content ends at most 64 bytes past 3 MiB before Name is
  // added.
  std::string content = "Arch: win64\nDLL_Overrides:\n";
  while (content.size() < 3 * 1048576) content += filler;
  content += "Name: 'Large'\n";
  EXPECT_EQ(parse_bottle_yml(write(content)), (Settings{{"Arch", "win64"}, {"Name", "Large"}}));
}

}  // namespace
}  // namespace vorlen
