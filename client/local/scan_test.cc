/*
 * Checks how local bottles are found on disk and reported as a table or as JSON, using real
 * directory trees rather than mocks. The collecting tests build a tree under the fixture's
 * temporary directory, call collect_local_bottles on it and compare the records or the failure.
 * The formatting tests mostly feed hand-made records straight to the row and JSON functions, so
 * odd bytes need not exist on disk. A few tests run scan_local_bottles as a whole and compare what
 * it prints, byte for byte.
 */
#include "local/scan.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/scoped_temp.h"
#include "local/sample_bottle_testing.h"

namespace vorlen {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the record's own
// namespace; inside the unnamed namespace below it would not be found and mismatches would lose
// this readable form.
void PrintTo(const BottleRecord& r, std::ostream* out) {
  *out << "{" << r.name << "|" << r.directory << "|" << r.path << "|" << r.arch << "|" << r.runner
       << "|" << r.environment << "|" << r.windows << "}";
}

namespace {

namespace fs = std::filesystem;

// Creates or empties the file; its directory must exist already. The temporary stream closes at
// the end of the statement, so the text is written out before the scan reads it.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class LocalScan : public ::testing::Test {
 protected:
  // Returns its argument so that a call can be joined straight to a file name; a directory that
  // already exists is fine.
  fs::path make_dir(const fs::path& path) {
    fs::create_directories(path);
    return path;
  }
  // The status is checked only after the capture has ended, so that a failure message is not
  // swallowed into the captured text.
  std::string captured(const fs::path& bottles_dir, bool json) {
    ::testing::internal::CaptureStdout();
    int status = scan_local_bottles(bottles_dir, json);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    return out;
  }
  // GoogleTest constructs a new fixture object for every test, so no tree is shared between tests.
  TempDir tmp{"vorlen-scan-"};
};

TEST_F(LocalScan, CollectsBottleDirectoriesInCodePointOrder) {
  const fs::path bottles = make_dir(tmp.path() / "bottles");
  testing::make_sample_bottle(bottles, "zeta");
  // A "Name" key with no value still counts as present, so the record's name is empty instead of
  // falling back to "Zeta".
  write_text(make_dir(bottles / "Zeta") / "bottle.yml", "Name:\nArch: win32\n");
  write_text(make_dir(bottles / "\xC3\x89t\xC3\xA9") / "bottle.yml", "Runner: 'wine'\n");
  make_dir(bottles / "Empty");                                   // no bottle.yml
  make_dir(bottles / "Nested" / "inner");
  write_text(bottles / "Nested" / "inner" / "bottle.yml", "");   // not directly inside
  write_text(bottles / "loose.yml", "Name: x\n");                 // a plain file
  // A bottle that is a link to a directory elsewhere counts; a dangling link
  // and a link to a file do not.
  write_text(make_dir(tmp.path() / "elsewhere") / "bottle.yml", "Windows: win7\n");
  // The record keeps the link's own name and path, not those of the target.
  fs::create_directory_symlink(tmp.path() / "elsewhere", bottles / "linked");
  fs::create_directory_symlink(tmp.path() / "nowhere", bottles / "dangling");
  fs::create_symlink(bottles / "loose.yml", bottles / "filelink");

  const std::string base = bottles.string();
  // Byte order puts 'Z' (0x5A) before 'l' (0x6C), 'z' (0x7A) and the 0xC3 that starts the accented
  // name; a sort that ignores case or follows a locale would differ.
  const std::vector<BottleRecord> expected = {
      {"", "Zeta", base + "/Zeta", "win32", "-", "-", "-"},
      {"linked", "linked", base + "/linked", "-", "-", "-", "win7"},
      {"Game: Remastered", "zeta", base + "/zeta", "win64", "soda-9.0-1", "Gaming", "win10"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", base + "/\xC3\x89t\xC3\xA9", "-", "wine", "-", "-"},
  };
  EXPECT_EQ(collect_local_bottles(bottles), expected);
  // The data directory is joined as given, not normalised.
  EXPECT_EQ(collect_local_bottles(base + "/")[0].path, base + "/Zeta");
}

TEST_F(LocalScan, NoDirectoryMeansNoBottles) {
  write_text(tmp.path() / "plain", "");
  fs::create_directory_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  // stat reports ENOENT for the first and the last, ENOTDIR for "plain/below", where a file stands
  // in the middle of the path.
  for (const char* absent : {"missing", "plain/below", "dangling"}) {
    SCOPED_TRACE(absent);
    EXPECT_TRUE(collect_local_bottles(tmp.path() / absent).empty());
  }
  EXPECT_EQ(captured(tmp.path() / "missing", true), "[]\n");
  EXPECT_EQ(captured(tmp.path() / "missing", false),
            "No local bottles found in " + tmp.path().string() + "/missing\n");
}

TEST_F(LocalScan, DirectoryThatCannotBeListedFails) {
  // Only an absent directory is an empty list; a file in its place is a
  // mistake that must not pass for "no bottles".
  write_text(tmp.path() / "plain", "");
  fs::create_symlink("plain", tmp.path() / "link-to-plain");
  fs::create_symlink("loop", tmp.path() / "loop");
  // stat succeeds on the first two, so it is the listing that fails; on "loop" stat itself fails
  // with ELOOP, which does not count as absent.
  for (const char* name : {"plain", "link-to-plain", "loop"}) {
    SCOPED_TRACE(name);
    try {
      collect_local_bottles(tmp.path() / name);
      ADD_FAILURE() << "no failure";
    } catch (const NotFoundError& failure) {
      ADD_FAILURE() << "reported as missing: " << failure.what();
    } catch (const Failure& failure) {
      // The message must name the path as the caller gave it, not the target of a link.
      EXPECT_NE(std::string(failure.what()).find(tmp.path().string() + "/" + name),
                std::string::npos)
          << failure.what();
    }
  }
}

TEST_F(LocalScan, BottleYmlThatCannotBeCheckedFails) {
  struct Row {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing. ASSERT_EQ inside one
    // leaves only that lambda, not the test.
    void (*make)(const fs::path& yml);
  };
  const Row rows[] = {
      {"fifo", [](const fs::path& yml) { ASSERT_EQ(mkfifo(yml.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& yml) { fs::create_directory(yml); }},
      // stat itself fails (ELOOP), not with "no such file": the bottle must
      // not silently vanish from the list.
      {"link loop", [](const fs::path& yml) { fs::create_symlink("bottle.yml", yml); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path bottles = make_dir(tmp.path() / row.name);
    // The intact neighbour shows that one unreadable bottle fails the whole scan rather than
    // yielding a shortened list.
    testing::make_sample_bottle(bottles, "good");
    row.make(make_dir(bottles / "broken") / "bottle.yml");
    try {
      collect_local_bottles(bottles);
      ADD_FAILURE() << "no failure";
    } catch (const NotFoundError& failure) {
      ADD_FAILURE() << "reported as missing: " << failure.what();
    } catch (const Failure& failure) {
      EXPECT_NE(std::string(failure.what()).find(bottles.string() + "/broken/bottle.yml"),
                std::string::npos)
          << failure.what();
    }
  }
  // A link to nowhere is no file: that bottle is skipped, the rest listed.
  const fs::path bottles = make_dir(tmp.path() / "dangling");
  testing::make_sample_bottle(bottles, "good");
  fs::create_symlink("nowhere.yml", make_dir(bottles / "other") / "bottle.yml");
  // Fatal, because the next line indexes the first element.
  ASSERT_EQ(collect_local_bottles(bottles).size(), 1u);
  EXPECT_EQ(collect_local_bottles(bottles)[0].directory, "good");
}

TEST_F(LocalScan, TableCutsAndPadsByCodePoints) {
  EXPECT_EQ(bottle_table_header(),
            "Dir                      Name                         Arch     Runner             "
            "Env          Windows   ");
  // Column widths 24 + 28 + 8 + 18 + 12 + 10 make 100, plus five separating spaces.
  EXPECT_EQ(bottle_table_header().size(), 105u);
  struct Row {
    const char* name;
    BottleRecord record;
    std::string expected;
  };
  // Arch is padded but never cut, so the 15 characters of "x86_64-extended" overflow its 8 columns
  // and shift the rest. The four-byte character takes one column, hence 23 and 27 spaces after it.
  // The literal "a\xFF" "b\xE9" is split because 'b' would otherwise be read as another hex digit
  // of the escape.
  const Row rows[] = {
      {"short values padded, last column too",
       {"My Game", "MyGame", "/b/MyGame", "win64", "soda", "Gaming", "win10"},
       "MyGame                   My Game                      win64    soda               "
       "Gaming       win10     "},
      {"long values cut, arch pushes right",
       {"N\xC3\xA4me-of-exactly-thirty-chars!!", "d\xC3\xAFr-name-of-thirty-characters!",
        "/p", "x86_64-extended", "runner-name-longer-than-18", "environment-x", "windows-11-pro"},
       "d\xC3\xAFr-name-of-thirty-chara N\xC3\xA4me-of-exactly-thirty-chars x86_64-extended "
       "runner-name-longer environment- windows-11"},
      {"beyond U+FFFF counts as one",
       {"\xF0\x9F\x8E\xAE", "\xF0\x9F\x8E\xAE", "/p", "-", "-", "-", "-"},
       "\xF0\x9F\x8E\xAE" + std::string(23, ' ') + " \xF0\x9F\x8E\xAE" + std::string(27, ' ') +
           " -        -                  -            -         "},
      {"undecodable bytes kept, one column each", {"n", "a\xFF" "b\xE9", "/p", "-", "-", "-", "-"},
       "a\xFF" "b\xE9                     n                            -        -                  "
       "-            -         "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(bottle_table_row(row.record), row.expected);
  }
}

TEST_F(LocalScan, PrintsTheTableUnderTheDirectoryLine) {
  const fs::path bottles = make_dir(tmp.path() / "bottles");
  testing::make_sample_bottle(bottles, "Game");
  // The doubled slash and the "." go in on purpose: the heading must show the tidied form of the
  // path.
  const std::string out = captured(tmp.path().string() + "//bottles/./", false);
  EXPECT_EQ(out, "Local Bottles directory: " + bottles.string() + "\n" + bottle_table_header() +
                     "\n" + std::string(110, '-') + "\n" +
                     "Game                     Game: Remastered             win64    soda-9.0-1         "
                     "Gaming       win10     \n");
}

TEST_F(LocalScan, JsonIsIndentedAsciiInRecordOrder) {
  // U+1F3AE lies beyond four hex digits and becomes the surrogate pair d83c, dfae. The undecodable
  // byte 0xFF becomes the lone surrogate dcff (0xDC00 + 0xFF), which keeps the output ASCII and
  // the byte recoverable. 0x7F is ASCII already and passes through unescaped, unlike 0x01.
  const std::vector<BottleRecord> bottles = {
      {"Caf\xC3\xA9 \xF0\x9F\x8E\xAE", "a/b", "/x/a", "\"q\"\\", "tab\there\x01\x7f", "-", "nl\n"},
      {"", "d\xFF", "/x/d\xFF", "-", "-", "-", "-"},
  };
  EXPECT_EQ(bottles_json(bottles),
            "[\n"
            "  {\n"
            "    \"name\": \"Caf\\u00e9 \\ud83c\\udfae\",\n"
            "    \"directory\": \"a/b\",\n"
            "    \"path\": \"/x/a\",\n"
            "    \"arch\": \"\\\"q\\\"\\\\\",\n"
            "    \"runner\": \"tab\\there\\u0001\x7f\",\n"
            "    \"environment\": \"-\",\n"
            "    \"windows\": \"nl\\n\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"\",\n"
            "    \"directory\": \"d\\udcff\",\n"
            "    \"path\": \"/x/d\\udcff\",\n"
            "    \"arch\": \"-\",\n"
            "    \"runner\": \"-\",\n"
            "    \"environment\": \"-\",\n"
            "    \"windows\": \"-\"\n"
            "  }\n"
            "]\n");
  EXPECT_EQ(bottles_json({}), "[]\n");
}

TEST_F(LocalScan, PrintsJsonOfTheScan) {
  const fs::path bottles = make_dir(tmp.path() / "bottles");
  // Only the name is replaced; the other settings keep their defaults and reappear in the expected
  // text.
  testing::make_sample_bottle(bottles, "Game", {.name = "Jeu \xC3\xA9t\xC3\xA9"});
  EXPECT_EQ(captured(bottles, true),
            "[\n  {\n    \"name\": \"Jeu \\u00e9t\\u00e9\",\n    \"directory\": \"Game\",\n"
            "    \"path\": \"" + bottles.string() + "/Game\",\n    \"arch\": \"win64\",\n"
            "    \"runner\": \"soda-9.0-1\",\n    \"environment\": \"Gaming\",\n"
            "    \"windows\": \"win10\"\n  }\n]\n");
}

}  // namespace
}  // namespace vorlen
