#include "local/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <grp.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/activity.h"
#include "core/errors.h"
#include "core/fanotify_gate_testing.h"
#include "core/file_handle.h"
#include "core/file_tree.h"
#include "core/file_tree_testing.h"
#include "core/free_space_testing.h"
#include "core/interrupt.h"
#include "core/mount_place_testing.h"
#include "core/paths.h"
#include "core/private_mounts_testing.h"
#include "core/scoped_temp.h"
#include "core/tmpfs_testing.h"
#include "local/archive_reader.h"
#include "local/backup_testing.h"
#include "local/sample_bottle_testing.h"
#include "local/steady_read_testing.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using testing::SAMPLE_BOTTLE_MTIME;

// One archive member as libarchive's reader sees it.
struct Member {
  std::string name;
  char kind;  // d directory, f file, l symbolic link, h hard link
  std::string target;
  unsigned mode;
  std::string content;
};

std::vector<Member> read_members(const fs::path& path, time_t* odd_mtime) {
  ArchiveReader reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  EXPECT_EQ(archive_read_open_filename(reader.get(), path.c_str(), 65536), ARCHIVE_OK);
  std::vector<Member> members;
  archive_entry* entry = nullptr;
  int status = 0;
  while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    Member member{archive_entry_pathname(entry), '?', "", archive_entry_perm(entry), ""};
    if (const char* link = archive_entry_hardlink(entry)) {
      member.kind = 'h';
      member.target = link;
    } else if (archive_entry_filetype(entry) == AE_IFDIR) {
      member.kind = 'd';
    } else if (archive_entry_filetype(entry) == AE_IFLNK) {
      member.kind = 'l';
      member.target = archive_entry_symlink(entry);
    } else if (archive_entry_filetype(entry) == AE_IFREG) {
      member.kind = 'f';
    }
    EXPECT_EQ(archive_entry_sparse_count(entry), 0) << member.name;
    EXPECT_EQ(archive_entry_uid(entry), getuid()) << member.name;
    EXPECT_STRNE(archive_entry_uname(entry), nullptr) << member.name;
    if (archive_entry_mtime(entry) != SAMPLE_BOTTLE_MTIME) *odd_mtime = archive_entry_mtime(entry);
    char buffer[65536];
    la_ssize_t got = 0;
    while ((got = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0)
      member.content.append(buffer, static_cast<std::size_t>(got));
    EXPECT_EQ(got, 0) << member.name;
    members.push_back(member);
  }
  EXPECT_EQ(status, ARCHIVE_EOF) << archive_error_string(reader.get());
  return members;
}

std::string file_content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs a shell command; returns its exit status and combined output.
std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  char buffer[4096];
  std::size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The number of gzip members in the file, and whether each decoded cleanly.
std::pair<int, bool> count_gzip_members(const fs::path& path) {
  const std::string gz = file_content(path);
  std::size_t at = 0;
  int members = 0;
  while (at < gz.size()) {
    z_stream z{};
    if (inflateInit2(&z, 31) != Z_OK) return {members, false};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data() + at));
    z.avail_in = static_cast<uInt>(gz.size() - at);
    int status = Z_OK;
    while (status == Z_OK) {
      Bytef sink[65536];
      z.next_out = sink;
      z.avail_out = sizeof sink;
      status = inflate(&z, Z_NO_FLUSH);
    }
    at = gz.size() - z.avail_in;
    inflateEnd(&z);
    if (status != Z_STREAM_END) return {members, false};
    ++members;
  }
  return {members, true};
}

// The archive names a packing that starts now may take.
std::vector<std::string> names_packed_soon(const std::string& directory) {
  std::vector<std::string> names;
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 3; ++t) {
    std::tm local {};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    names.push_back(directory + "-" + stamp + ".tar.gz");
  }
  return names;
}

using testing::ScopedEnv;
using testing::SmallFileSystem;

// Waits until every file written so far is older than the time rule's
// window (a tick of the clock file times come from, twice over): a file
// at rest is then seen as one, whatever the test did just before.
void wait_out_racy_window() {
  timespec tick {};
  ASSERT_EQ(clock_getres(CLOCK_REALTIME_COARSE, &tick), 0);
  const std::chrono::nanoseconds window = 2 * (std::chrono::seconds(tick.tv_sec) + std::chrono::nanoseconds(tick.tv_nsec));
  std::this_thread::sleep_for(window + std::chrono::milliseconds(1));
}

// Blocks much smaller than the sample bottle, so its archive is made of
// many blocks compressed on several threads.
constexpr GzipOptions SMALL_BLOCKS{65536, 3};

BottleRecord record_of(const fs::path& bottle_path) {
  return {"Game: Remastered", bottle_path.filename().string(), bottle_path.string(),
          "win64", "soda-9.0-1", "Gaming", "win10"};
}

// Every member of the sample bottle "Game", in the order it must be packed.
const std::vector<Member> SAMPLE_MEMBERS = {
    {"Game/", 'd', "", 0750, ""},
    {"Game/bottle.yml", 'f', "", 0644, ""},
    {"Game/dosdevices/", 'd', "", 0755, ""},
    {"Game/dosdevices/c:", 'l', "../drive_c", 0777, ""},
    {"Game/dosdevices/z:", 'l', "/", 0777, ""},
    {"Game/drive_c/", 'd', "", 0755, ""},
    {"Game/drive_c/Program Files/", 'd', "", 0755, ""},
    {"Game/drive_c/Program Files/Game/", 'd', "", 0750, ""},
    {"Game/drive_c/Program Files/Game/data.pak", 'f', "", 0644, ""},
    {"Game/drive_c/Program Files/Game/game.exe", 'f', "", 0755, ""},
    {"Game/drive_c/Program Files/Game/latest.log", 'l', "logs/run.log", 0777, ""},
    {"Game/drive_c/Program Files/Game/logs/", 'd', "", 0755, ""},
    {"Game/drive_c/Program Files/Game/logs/run.log", 'f', "", 0644, ""},
    {"Game/drive_c/ProgramData/", 'd', "", 0755, ""},
    {"Game/drive_c/users/", 'd', "", 0755, ""},
    {"Game/drive_c/users/steamuser/", 'd', "", 0755, ""},
    {"Game/drive_c/users/steamuser/Documents/", 'd', "", 0755, ""},
    {"Game/drive_c/users/steamuser/Documents/Caf\xC3\xA9.txt", 'f', "", 0600, ""},
    {"Game/drive_c/users/steamuser/Documents/data.pak.bak", 'h',
     "Game/drive_c/Program Files/Game/data.pak", 0644, ""},
    {"Game/drive_c/users/steamuser/Temp/", 'd', "", 0755, ""},
    {"Game/drive_c/windows/", 'd', "", 0755, ""},
    {"Game/drive_c/windows/system32/", 'd', "", 0755, ""},
    {"Game/drive_c/windows/system32/kernel32.dll", 'f', "", 0644, ""},
    {"Game/drive_c/windows/system32/spool.dat", 'f', "", 0644, ""},
    {"Game/system.reg", 'f', "", 0644, ""},
    {"Game/user.reg", 'f', "", 0600, ""},
    {"Game/userdef.reg", 'f', "", 0644, ""},
};

class Backup : public ::testing::Test {
 protected:
  // The reader below needs a UTF-8 locale for names beyond ASCII, as the
  // programs set one at start.
  static void SetUpTestSuite() { std::setlocale(LC_CTYPE, "C.UTF-8"); }
  fs::path make_dir(const std::string& name) {
    fs::create_directories(tmp.path() / name);
    return tmp.path() / name;
  }
  // GNU tar and Python's tarfile list `archive` exactly as packed.
  void check_other_readers(const fs::path& bottle, const fs::path& archive);
  TempDir tmp{"vorlen-backup-"};
};

TEST_F(Backup, PacksTheBottleDepthFirstInNameOrder) {
  const fs::path bottle = testing::make_sample_bottle(make_dir("bottles"), "Game");
  const fs::path out = make_dir("out");
  const fs::path archive = testing::kept_backup(record_of(bottle), out);

  EXPECT_EQ(archive.parent_path(), out);
  EXPECT_TRUE(std::regex_match(archive.filename().string(),
                               std::regex(R"(Game-20\d{6}-\d{6}\.tar\.gz)")))
      << archive;

  time_t odd_mtime = SAMPLE_BOTTLE_MTIME;
  const std::vector<Member> members = read_members(archive, &odd_mtime);
  EXPECT_EQ(odd_mtime, SAMPLE_BOTTLE_MTIME);
  ASSERT_EQ(members.size(), SAMPLE_MEMBERS.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& got = members[i];
    const Member& want = SAMPLE_MEMBERS[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.target, want.target);
    EXPECT_EQ(got.mode, want.mode) << std::oct << got.mode;
    if (want.kind == 'f') {
      EXPECT_EQ(got.content, file_content(bottle.parent_path() / want.name));
    } else {
      EXPECT_EQ(got.content, "");
    }
  }
  EXPECT_EQ(members[9].content.size(), testing::SAMPLE_EXE_SIZE);
  EXPECT_EQ(members[23].content, std::string(65536, '\0'));
}

TEST_F(Backup, OtherTarReadersAcceptTheArchive) {
  const fs::path bottle = testing::make_sample_bottle(make_dir("bottles"), "Game");
  for (const GzipOptions& options : {GzipOptions{}, SMALL_BLOCKS, GzipOptions{4096, 1}}) {
    SCOPED_TRACE("block size " + std::to_string(options.block_size));
    const fs::path out = tmp.path() / ("out" + std::to_string(options.block_size));
    fs::create_directory(out);
    check_other_readers(bottle, testing::kept_backup(record_of(bottle), out, options));
  }
}

void Backup::check_other_readers(const fs::path& bottle, const fs::path& archive) {
  // One gzip member: some readers stop after the first.
  EXPECT_EQ(count_gzip_members(archive), std::make_pair(1, true));
  auto [gzip_status, gzip_output] = run("gzip -t " + quoted(archive));
  EXPECT_EQ(gzip_status, 0) << gzip_output;

  auto [tar_status, tar_listing] = run("tar -tzvf " + quoted(archive));
  EXPECT_EQ(tar_status, 0) << tar_listing;
  EXPECT_EQ(tar_listing.find("tar:"), std::string::npos) << tar_listing;
  EXPECT_NE(tar_listing.find("Game/dosdevices/z: -> /\n"), std::string::npos) << tar_listing;
  EXPECT_NE(tar_listing.find("Game/drive_c/users/steamuser/Documents/data.pak.bak link to "
                             "Game/drive_c/Program Files/Game/data.pak\n"),
            std::string::npos)
      << tar_listing;

  // Python's reader lists every member with its kind, link target, mode,
  // time and the length of the content it could read.
  auto [py_status, py_listing] = run(
      "/usr/bin/python3 -W error -c 'import sys, tarfile\n"
      "with tarfile.open(sys.argv[1], \"r:gz\", errorlevel=2) as t:\n"
      "    for m in t:\n"
      "        n = len(t.extractfile(m).read()) if m.isreg() else 0\n"
      "        print(m.name, m.type.decode(), m.linkname, oct(m.mode), m.mtime, n, sep=\"|\")' " +
      quoted(archive));
  EXPECT_EQ(py_status, 0) << py_listing;
  std::string expected;
  const char* types = "d5f0l2h1";
  for (const Member& member : SAMPLE_MEMBERS) {
    std::string name = member.name;
    if (name.back() == '/') name.pop_back();
    std::ostringstream line;
    std::size_t length = 0;
    if (member.kind == 'f') length = fs::file_size(bottle.parent_path() / member.name);
    line << name << "|" << types[std::string(types).find(member.kind) + 1] << "|" << member.target
         << "|0o" << std::oct << member.mode << std::dec << "|" << SAMPLE_BOTTLE_MTIME << "|"
         << length << "\n";
    expected += line.str();
  }
  EXPECT_EQ(py_listing, expected);
}

TEST_F(Backup, DefaultsToTheSystemTemporaryDirectory) {
  const fs::path bottle = testing::make_sample_bottle(make_dir("bottles"), "Game");
  const fs::path archive = testing::kept_backup(record_of(bottle));
  TempFile cleanup(archive);
  EXPECT_EQ(archive.parent_path(), system_temp_dir());
  EXPECT_TRUE(fs::is_regular_file(archive));
}

TEST_F(Backup, FollowsOnlyTheBottleItselfWhenItIsALink) {
  const fs::path real = testing::make_sample_bottle(make_dir("elsewhere"), "Game");
  fs::create_directory_symlink(real, make_dir("bottles") / "Linked");
  const fs::path archive = testing::kept_backup(record_of(tmp.path() / "bottles" / "Linked"),
                                                make_dir("out"));
  EXPECT_EQ(archive.filename().string().rfind("Linked-", 0), 0u);
  time_t odd_mtime = SAMPLE_BOTTLE_MTIME;
  const std::vector<Member> members = read_members(archive, &odd_mtime);
  ASSERT_EQ(members.size(), SAMPLE_MEMBERS.size());
  EXPECT_EQ(members[0].name, "Linked/");
  EXPECT_EQ(members[0].kind, 'd');
  EXPECT_EQ(members[1].name, "Linked/bottle.yml");
  EXPECT_EQ(members[4].name, "Linked/dosdevices/z:");
  EXPECT_EQ(members[4].kind, 'l');
}

TEST_F(Backup, LeavesItsOwnArchiveOutWhenWrittenIntoTheBottle) {
  const fs::path bottle = testing::make_sample_bottle(make_dir("bottles"), "Game");
  const fs::path archive = testing::kept_backup(record_of(bottle), bottle);
  time_t odd_mtime = SAMPLE_BOTTLE_MTIME;
  const std::vector<Member> members = read_members(archive, &odd_mtime);
  ASSERT_EQ(members.size(), SAMPLE_MEMBERS.size());
  for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(members[i].name, SAMPLE_MEMBERS[i].name);
}

TEST_F(Backup, FailureLeavesNoArchiveBehind) {
  const fs::path bottle = testing::make_sample_bottle(make_dir("bottles"), "Game");
  const fs::path out = make_dir("out");

  EXPECT_THROW(testing::kept_backup(record_of(tmp.path() / "bottles" / "Missing"), out),
               NotFoundError);
  EXPECT_THROW(testing::kept_backup(record_of(bottle), tmp.path() / "no-such-dir"), NotFoundError);

  // A write that fails part-way: the file size limit stops the archive after
  // its first blocks.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* saved_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 65536;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  try {
    testing::kept_backup(record_of(bottle), out);
  } catch (const Failure& failure) {
    message = failure.what();
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, saved_handler);
  EXPECT_NE(message.find("cannot write '" + out.string() + "/Game-"), std::string::npos) << message;
  EXPECT_NE(message.find("File too large"), std::string::npos) << message;
  EXPECT_TRUE(fs::is_empty(out));
}

// Root reads files whatever their mode, so as root the packing runs in a
// child that has become the unprivileged user "nobody", the tree its own.
TEST_F(Backup, UnreadableFileFailsNamingIt) {
  const fs::path bottle = testing::make_sample_bottle(make_dir("bottles"), "Game");
  const fs::path out = make_dir("out");
  const fs::path locked = bottle / "drive_c" / "windows" / "system32" / "kernel32.dll";
  fs::permissions(locked, fs::perms::none);
  constexpr uid_t NOBODY = 65534;
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0) {
      // Its way in passes through the test's private directory.
      if (chmod(tmp.path().c_str(), 0711) != 0) _exit(10);
      for (const fs::path& top : {bottle.parent_path(), out}) {
        if (chown(top.c_str(), NOBODY, NOBODY) != 0) _exit(11);
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top))
          if (lchown(entry.path().c_str(), NOBODY, NOBODY) != 0) _exit(11);
      }
      if (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
          setresuid(NOBODY, NOBODY, NOBODY) != 0)
        _exit(12);
    }
    std::string message;
    try {
      testing::kept_backup(record_of(bottle), out);
    } catch (const Failure& failure) {
      message = failure.what();
    }
    std::fprintf(stderr, "%s\n", message.c_str());
    _exit(message.find("'" + locked.string() + "'") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10-12: could not become nobody; 1: the failure named another file or none";
  EXPECT_TRUE(fs::is_empty(out));
}

// A large file rewritten while it is packed fails the packing, naming it:
// stored as it was, the member would hold a mix of old and new bytes, and
// a file that grew meanwhile is no log appended to when its start was
// rewritten too. Each change is made from the packer's own report once
// the chosen file's bytes have begun to go in.
TEST_F(Backup, FileChangedWhilePackedFailsNamingIt) {
  const fs::path yml = "bottle.yml";
  const fs::path exe = fs::path("drive_c") / "Program Files" / "Game" / "game.exe";
  struct Row {
    const char* name;
    fs::path file;  // below the bottle
    // The bytes packed before the file's first: the walk takes bottle.yml,
    // then data.pak, then game.exe.
    bool after_data_pak;
    void (*change)(const fs::path& file);
  };
  const Row rows[] = {
      // The sample's times lie in the past, so a write now is seen.
      {"rewritten in place at its size", exe, true,
       [](const fs::path& file) {
         std::fstream rewrite(file, std::ios::in | std::ios::out | std::ios::binary);
         rewrite << std::string(65536, 'x');
       }},
      {"grows, its start rewritten", exe, true,
       [](const fs::path& file) {
         std::fstream rewrite(file, std::ios::in | std::ios::out | std::ios::binary);
         rewrite << std::string(65536, 'x');
         rewrite.seekp(0, std::ios::end);
         rewrite << "appended";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path bottle = testing::make_sample_bottle(make_dir(std::string("bottles-") + row.name), "Game");
    // At rest when the packing starts: only the change made below moves it.
    wait_out_racy_window();
    const fs::path file = bottle / row.file;
    const std::uint64_t packed_before =
        row.after_data_pak ? fs::file_size(bottle / yml) + fs::file_size(file.parent_path() / "data.pak")
                           : 0;
    const fs::path out = make_dir(std::string("out-") + row.name);
    bool changed = false;
    set_activity_display([&](const Activity& activity) {
      if (!changed && activity.done > packed_before) {
        changed = true;
        row.change(file);
      }
    });
    std::string message;
    try {
      testing::kept_backup(record_of(bottle), out, SMALL_BLOCKS);
    } catch (const Failure& failure) {
      message = failure.what();
    }
    set_activity_display({});
    EXPECT_TRUE(changed);
    EXPECT_EQ(message, "cannot read '" + file.string() + "': the file changed while it was packed");
    EXPECT_TRUE(fs::is_empty(out));
  }
}

// The content of the member `name` of `archive`, nullopt when it holds none.
std::optional<std::string> member_content(const fs::path& archive, const std::string& name) {
  time_t odd = 0;
  for (const Member& member : read_members(archive, &odd))
    if (member.name == name) return member.content;
  return std::nullopt;
}

// A file that a running program rewrites while it is packed goes in as it
// was at one moment or fails the packing: whatever the program does, every
// packing that succeeds holds the file all "A" or all "B", never a mix.
// The writer rewrites the file in place in 64 KiB pieces, one piece at
// each open and each read the packer makes of it, through a descriptor it
// holds open or through a shared mapping (which moves no file time), and
// comes to rest after the rewrites of its row.
TEST_F(Backup, RacingWriterLeavesTheFileWholeAsOneVersion) {
  if (geteuid() != 0) GTEST_SKIP() << "fanotify permission events need CAP_SYS_ADMIN";
  constexpr std::size_t PIECE = 65536;
  constexpr std::size_t SIZE = 4 * PIECE;
  enum class Through { descriptor, mapping };
  struct Row {
    const char* name;
    Through through;
    int rewrites;  // before the writer rests; -1: it never does
  };
  const Row rows[] = {
      {"write calls, one rewrite", Through::descriptor, 1},
      {"write calls, two rewrites", Through::descriptor, 2},
      {"shared mapping, one rewrite", Through::mapping, 1},
      {"shared mapping, two rewrites", Through::mapping, 2},
      {"write calls, never at rest", Through::descriptor, -1},
      {"shared mapping, never at rest", Through::mapping, -1},
  };
  for (const Row& row : rows) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(std::string(row.name) + ", run " + std::to_string(run));
      const std::string label = std::string(row.name) + "-" + std::to_string(run);
      const fs::path bottle = make_dir("bottles-" + label) / "Game";
      fs::create_directories(bottle / "drive_c");
      const fs::path save = bottle / "drive_c" / "save.dat";
      std::ofstream(save, std::ios::binary) << std::string(SIZE, 'A');
      FileHandle held(open(save.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_GE(held.get(), 0);
      char* mapped = nullptr;
      if (row.through == Through::mapping) {
        void* at = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, held.get(), 0);
        ASSERT_NE(at, MAP_FAILED);
        mapped = static_cast<char*>(at);
        // Every page written once, so that no later write moves a time;
        // then only the mapping holds the file open for writing.
        std::memset(mapped, 'A', SIZE);
        held.reset(-1);
      }
      wait_out_racy_window();
      int rewrites_left = row.rewrites;
      std::size_t piece = 0;
      char letter = 'B';
      {
        testing::FanotifyGate gate(save, FAN_OPEN_PERM | FAN_ACCESS_PERM, [&] {
          if (rewrites_left == 0) return;
          const std::string bytes(PIECE, letter);
          if (mapped != nullptr) {
            std::memcpy(mapped + piece * PIECE, bytes.data(), PIECE);
          } else if (pwrite(held.get(), bytes.data(), PIECE, static_cast<off_t>(piece * PIECE)) !=
                     static_cast<ssize_t>(PIECE)) {
            ADD_FAILURE() << "the writer's write failed";
          }
          if (++piece < 4) return;
          piece = 0;
          letter = letter == 'A' ? 'B' : 'A';
          if (rewrites_left > 0) --rewrites_left;
        });
        if (!gate.ready()) GTEST_SKIP() << "fanotify permission events are not available here";
        const fs::path out = make_dir("out-" + label);
        std::optional<fs::path> archive;
        std::string message;
        try {
          archive = testing::kept_backup(record_of(bottle), out);
        } catch (const Failure& failure) {
          message = failure.what();
        }
        if (row.rewrites < 0) {
          EXPECT_EQ(message, "cannot read '" + save.string() + "': the file changed while it was packed");
        } else {
          // The writer comes to rest within the reads the packing may
          // take, so it succeeds; what it stores is the point.
          EXPECT_TRUE(archive) << message;
          const std::optional<std::string> stored =
              archive ? member_content(*archive, "Game/drive_c/save.dat") : std::string(SIZE, 'A');
          ASSERT_TRUE(stored);
          EXPECT_TRUE(*stored == std::string(SIZE, 'A') || *stored == std::string(SIZE, 'B'))
              << "stored: " << stored->substr(0, 1) << " at 0, " << stored->substr(PIECE, 1) << " at 64 KiB, "
              << stored->substr(2 * PIECE, 1) << " at 128 KiB, " << stored->substr(3 * PIECE, 1) << " at 192 KiB";
        }
      }
      if (mapped != nullptr) munmap(mapped, SIZE);
    }
  }
}

// A symbolic link whose target another program keeps swapping between a
// short and a long one is stored with one of the two, whole: the target
// is read into a buffer that grows until it fits, never one of the length
// lstat gave before the swap.
TEST_F(Backup, LinkSwappedWhilePackedKeepsAWholeTarget) {
  const std::string SHORT = "x";
  const std::string LONG = "a-much-longer-target-name-for-the-link";
  const fs::path bottle = make_dir("bottles") / "Game";
  const fs::path links = bottle / "dosdevices";
  fs::create_directories(links);
  constexpr int LINKS = 64;
  for (int i = 0; i < LINKS; ++i) fs::create_symlink(SHORT, links / ("l" + std::to_string(i)));
  const fs::path spare = make_dir("spare") / "link";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (std::uint64_t turn = 0; !stop; ++turn) {
      const fs::path link = links / ("l" + std::to_string(turn % LINKS));
      if (symlink((turn / LINKS) % 2 == 0 ? LONG.c_str() : SHORT.c_str(), spare.c_str()) != 0 ||
          rename(spare.c_str(), link.c_str()) != 0)
        unlink(spare.c_str());
    }
  });
  std::vector<std::string> failures;
  for (int run = 0; run < 20; ++run) {
    const fs::path out = make_dir("out" + std::to_string(run));
    try {
      time_t odd = 0;
      for (const Member& member : read_members(testing::kept_backup(record_of(bottle), out), &odd))
        if (member.kind == 'l' && member.target != SHORT && member.target != LONG)
          failures.push_back(member.name + " -> " + member.target);
    } catch (const Failure& failure) {
      failures.push_back(failure.what());
    }
  }
  stop = true;
  swapper.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " bad, the first: " << failures.front();
}

// What is removed while the bottle is packed (a program's temporary file,
// a cache folder with its contents) is left out, and the packing succeeds:
// the archive shows the bottle at a moment they were gone.
TEST_F(Backup, WhatVanishesWhilePackedIsLeftOut) {
  const fs::path bottle = make_dir("bottles") / "Game";
  fs::create_directories(bottle / "drive_c" / "cache" / "shaders");
  std::ofstream(bottle / "drive_c" / "a-first.dat") << std::string(4096, 'f');
  std::ofstream(bottle / "drive_c" / "cache" / "shaders" / "s1.bin") << "shader";
  std::ofstream(bottle / "drive_c" / "m_tmp2") << "temporary";
  std::ofstream(bottle / "drive_c" / "z-last.dat") << "last";
  bool removed = false;
  set_activity_display([&](const Activity& activity) {
    if (removed || activity.done == 0) return;
    removed = true;  // once the first file is read, the others are listed
    fs::remove(bottle / "drive_c" / "m_tmp2");
    fs::remove_all(bottle / "drive_c" / "cache");
  });
  std::optional<fs::path> archive;
  std::string message;
  try {
    archive = testing::kept_backup(record_of(bottle), make_dir("out"));
  } catch (const Failure& failure) {
    message = failure.what();
  }
  set_activity_display({});
  ASSERT_TRUE(removed);
  ASSERT_TRUE(archive) << message;
  time_t odd = 0;
  std::vector<std::string> names;
  for (const Member& member : read_members(*archive, &odd)) names.push_back(member.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Game/", "Game/drive_c/", "Game/drive_c/a-first.dat",
                                             "Game/drive_c/z-last.dat"}));
}

// A file that a program replaces by a rename once it has been read whole
// (a new save written beside the old one and renamed over it) is stored as
// it was read: unlinking the old file moves only its change time, not its
// content. Small files are read whole before their header; large ones
// stream behind it.
TEST_F(Backup, FileReplacedByRenameAfterItsReadIsStoredAsRead) {
  struct Row {
    const char* name;
    std::size_t size;
  };
  for (const Row& row : {Row{"small", 4096}, Row{"large", 3 * 1048576 + 17}}) {
    SCOPED_TRACE(row.name);
    const fs::path bottle = make_dir(std::string("bottles-") + row.name) / "Game";
    fs::create_directories(bottle / "drive_c");
    const fs::path save = bottle / "drive_c" / "save.dat";
    const std::string old_content(row.size, 'o');
    std::ofstream(save, std::ios::binary) << old_content;
    wait_out_racy_window();
    bool replaced = false;
    set_activity_display([&](const Activity& activity) {
      if (replaced || activity.done == 0) return;
      replaced = true;
      std::ofstream(bottle / "drive_c" / "save.new", std::ios::binary) << std::string(row.size + 5, 'n');
      fs::rename(bottle / "drive_c" / "save.new", save);
    });
    std::optional<fs::path> archive;
    std::string message;
    try {
      archive = testing::kept_backup(record_of(bottle), make_dir(std::string("out-") + row.name));
    } catch (const Failure& failure) {
      message = failure.what();
    }
    set_activity_display({});
    EXPECT_TRUE(replaced);
    ASSERT_TRUE(archive) << message;
    EXPECT_EQ(member_content(*archive, "Game/drive_c/save.dat"), old_content);
  }
}

// A log that a running program appends to while it is packed goes in as
// it was when its read began, and the packing succeeds: appends leave the
// earlier bytes as they were, so the file held exactly those bytes then.
// The program holds the log open, as a logging one does, and appends a
// line at every read the packer makes of it, small logs read whole and
// large ones streamed alike. One that also rewrites the log's first byte
// at each read is no log appended to, and still fails the packing.
TEST_F(Backup, LogAppendedWhilePackedIsStoredAsItWasWhenItsReadBegan) {
  if (geteuid() != 0) GTEST_SKIP() << "fanotify permission events need CAP_SYS_ADMIN";
  struct Row {
    const char* name;
    std::size_t lines;  // of 32 bytes each
    bool start_rewritten;
  };
  const Row rows[] = {
      {"small log", 100, false},
      {"large log", 3 * 32768 + 5, false},
      {"small log, its start rewritten", 100, true},
      {"large log, its start rewritten", 3 * 32768 + 5, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path bottle = make_dir(std::string("bottles-") + row.name) / "Game";
    fs::create_directories(bottle / "drive_c");
    const fs::path log = bottle / "drive_c" / "app.log";
    std::string original;
    for (std::size_t line = 0; line < row.lines; ++line) {
      char text[33];
      std::snprintf(text, sizeof text, "%-31zu\n", line);
      original += text;
    }
    std::ofstream(log, std::ios::binary) << original;
    FileHandle writer(open(log.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(writer.get(), 0);
    off_t end = static_cast<off_t>(original.size());
    char first = 'a';
    int appends = 0;
    std::optional<fs::path> archive;
    std::string message;
    {
      testing::FanotifyGate gate(log, FAN_ACCESS_PERM, [&] {
        const std::string line = "appended line " + std::to_string(++appends) + "\n";
        bool written = pwrite(writer.get(), line.data(), line.size(), end) == static_cast<ssize_t>(line.size());
        end += static_cast<off_t>(line.size());
        if (row.start_rewritten) {
          first = first == 'z' ? 'a' : static_cast<char>(first + 1);
          written = written && pwrite(writer.get(), &first, 1, 0) == 1;
        }
        if (!written) ADD_FAILURE() << "the writer's write failed";
      });
      if (!gate.ready()) GTEST_SKIP() << "fanotify permission events are not available here";
      try {
        archive = testing::kept_backup(record_of(bottle), make_dir(std::string("out-") + row.name));
      } catch (const Failure& failure) {
        message = failure.what();
      }
    }
    EXPECT_GE(appends, 2);
    if (row.start_rewritten) {
      EXPECT_EQ(message, "cannot read '" + log.string() + "': the file changed while it was packed");
    } else {
      ASSERT_TRUE(archive) << message;
      const std::optional<std::string> stored = member_content(*archive, "Game/drive_c/app.log");
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->size(), original.size());
      EXPECT_TRUE(*stored == original) << "stored ends: " << stored->substr(stored->size() - 32);
    }
  }
}

// A small file that looked at rest when its read began but is changed
// once that read is done (a save written in place) is read again until it
// is at rest, and goes in as it then is; the packing succeeds. One that
// only grew goes in as it was when the read began. Each change is made
// from the packer's own report of the file's read.
TEST_F(Backup, SmallFileChangedAfterItsReadIsReadAgainUntilAtRest) {
  const std::string before = "level=3\nscore=1200\n";
  struct Row {
    const char* name;
    std::string after;  // the file's content once changed
    std::string stored;
  };
  const Row rows[] = {
      {"rewritten at its size", "level=4\nscore=9999\n", "level=4\nscore=9999\n"},
      {"cut shorter", "level=1\n", "level=1\n"},
      {"rewritten longer", "level=4\nscore=1300\nbonus=1\n", "level=4\nscore=1300\nbonus=1\n"},
      {"appended to", before + "bonus=1\n", before},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path bottle = make_dir(std::string("bottles-") + row.name) / "Game";
    fs::create_directories(bottle / "drive_c");
    const fs::path save = bottle / "drive_c" / "save.ini";
    std::ofstream(save, std::ios::binary) << before;
    // At rest when the packing starts: only the change made below moves it.
    wait_out_racy_window();
    bool changed = false;
    set_activity_display([&](const Activity& activity) {
      if (changed || activity.done == 0) return;
      changed = true;
      std::ofstream(save, std::ios::binary) << row.after;
    });
    std::optional<fs::path> archive;
    std::string message;
    try {
      archive = testing::kept_backup(record_of(bottle), make_dir(std::string("out-") + row.name));
    } catch (const Failure& failure) {
      message = failure.what();
    }
    set_activity_display({});
    EXPECT_TRUE(changed);
    ASSERT_TRUE(archive) << message;
    EXPECT_EQ(member_content(*archive, "Game/drive_c/save.ini"), row.stored);
  }
}

// A file that another process holds a write lease on (as a file server
// holds a delegation for its client) is packed once the holder lets go:
// the open waits for the break it began rather than failing the packing.
// The holder, a child, gives the lease back when the kernel tells it of
// the break.
TEST_F(Backup, FileUnderAnotherHoldersLeaseIsPackedOnceTheLeaseBreaks) {
  const fs::path bottle = make_dir("bottles") / "Game";
  fs::create_directories(bottle / "drive_c");
  std::ofstream(bottle / "bottle.yml") << "Name: Game\n";
  const fs::path save = bottle / "drive_c" / "save.dat";
  std::ofstream(save) << "progress";
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  FileHandle ready_read(ready[0]);
  FileHandle ready_write(ready[1]);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sigset_t awaited;
    sigemptyset(&awaited);
    sigaddset(&awaited, SIGIO);  // the break, as no other signal is set for it
    sigaddset(&awaited, SIGTERM);
    sigprocmask(SIG_BLOCK, &awaited, nullptr);
    const int fd = open(save.c_str(), O_RDONLY | O_CLOEXEC);
    const int answer = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 0 : errno;
    if (write(ready[1], &answer, sizeof answer) != sizeof answer || answer != 0) _exit(2);
    int signal_number = 0;
    if (sigwait(&awaited, &signal_number) != 0 || signal_number != SIGIO) _exit(1);
    _exit(fcntl(fd, F_SETLEASE, F_UNLCK) == 0 ? 0 : 3);
  }
  ready_write.reset(-1);
  int answer = -1;
  ASSERT_EQ(read(ready_read.get(), &answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
  if (answer != 0) {
    waitpid(child, nullptr, 0);
    GTEST_SKIP() << "no write lease here: " << std::strerror(answer);
  }
  std::optional<fs::path> archive;
  std::string message;
  try {
    archive = testing::kept_backup(record_of(bottle), make_dir("out"));
  } catch (const Failure& failure) {
    message = failure.what();
  }
  // Told of no break, the holder would wait for ever: this ends it.
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder was never told of a break";
  ASSERT_TRUE(archive) << message;
  EXPECT_EQ(member_content(*archive, "Game/drive_c/save.dat"), "progress");
}

// Leases as network file systems give them: every one refused, whatever
// local processes do. Files at rest are then read once each, as where
// leases work; only a refusal that can mean a local writer sends a file
// the careful way, read again. Reads are counted as the kernel sees them,
// by fanotify's access events on the bottle's files.
int refused(int) {
  errno = EAGAIN;
  return -1;
}
long nfs(int) { return NFS_SUPER_MAGIC; }
long ext4(int) { return EXT4_SUPER_MAGIC; }

TEST_F(Backup, LeasesRefusedTheNetworkWayLeaveFilesAtRestReadOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "fanotify permission events need CAP_SYS_ADMIN";
  constexpr int FILES = 20;
  struct Row {
    const char* name;
    FileSystemTypeCall type;
    bool once;
  };
  const Row rows[] = {{"NFS", nfs, true}, {"a local file system", ext4, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path bottle = make_dir(std::string("bottles-") + row.name + "/Game");
    std::ofstream(bottle / "bottle.yml") << "Name: Game\n";
    for (int i = 0; i < FILES; ++i) std::ofstream(bottle / ("file" + std::to_string(i))) << "data " << i;
    wait_out_racy_window();
    std::atomic<int> reads{0};
    testing::FanotifyGate gate(bottle, FAN_ACCESS_PERM | FAN_EVENT_ON_CHILD, [&] { ++reads; });
    if (!gate.ready()) GTEST_SKIP() << "no fanotify here";
    testing::PosedLeaseCall lease{refused};
    testing::PosedFileSystemType type{row.type};
    const fs::path archive = testing::kept_backup(record_of(bottle), make_dir(std::string("out-") + row.name));
    EXPECT_EQ(member_content(archive, "Game/file7"), "data 7");
    if (row.once) {
      EXPECT_EQ(reads.load(), FILES + 1);
    } else {
      EXPECT_GE(reads.load(), 2 * (FILES + 1));
    }
  }
}

TEST_F(Backup, ArchiveIsPrivateWhateverTheUmask) {
  const fs::path bottle = testing::make_sample_bottle(make_dir("bottles"), "Game");
  for (mode_t mask : {0000, 0022, 0077, 0277}) {
    std::ostringstream trace;
    trace << "umask " << std::oct << mask;
    SCOPED_TRACE(trace.str());
    const fs::path out = make_dir("out" + std::to_string(mask));
    const mode_t saved = umask(mask);
    const fs::path archive = testing::kept_backup(record_of(bottle), out);
    umask(saved);
    struct stat st {};
    ASSERT_EQ(lstat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
  }
}

TEST_F(Backup, ReplacesWhateverHoldsItsNameWithoutFollowingLinks) {
  const fs::path bottle = testing::make_sample_bottle(make_dir("bottles"), "Game");
  const fs::path outside = make_dir("outside");
  std::ofstream(outside / "keys.txt") << "private key\n";
  fs::permissions(outside / "keys.txt", fs::perms(0640));
  struct Row {
    const char* name;
    void (*plant)(const fs::path& at, const fs::path& outside);
  };
  const Row rows[] = {
      {"dangling link",
       [](const fs::path& at, const fs::path& outside) {
         fs::create_symlink(outside / "created-through-link", at);
       }},
      {"link to a file of the user",
       [](const fs::path& at, const fs::path& outside) {
         fs::create_symlink(outside / "keys.txt", at);
       }},
      {"older archive", [](const fs::path& at, const fs::path&) {
         std::ofstream(at) << "an older archive";
         fs::permissions(at, fs::perms(0644));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path out = make_dir(std::string("out-") + row.name);
    const std::vector<std::string> planted = names_packed_soon("Game");
    for (const std::string& name : planted) row.plant(out / name, outside);

    const fs::path archive = testing::kept_backup(record_of(bottle), out);

    EXPECT_NE(std::find(planted.begin(), planted.end(), archive.filename().string()), planted.end())
        << archive;
    struct stat st {};
    ASSERT_EQ(lstat(archive.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(count_gzip_members(archive), std::make_pair(1, true));
    // Nothing but the planted names is left in the directory.
    for (const fs::directory_entry& entry : fs::directory_iterator(out))
      EXPECT_NE(std::find(planted.begin(), planted.end(), entry.path().filename().string()),
                planted.end())
          << entry.path();
    EXPECT_EQ(file_content(outside / "keys.txt"), "private key\n");
    EXPECT_EQ(fs::status(outside / "keys.txt").permissions(), fs::perms(0640));
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "created-through-link")));
  }
}

// A packing that cannot fit fails before it writes, naming the place; one
// whose disk another writer fills meanwhile fails naming the full disk.
// Either way nothing is left.
TEST_F(Backup, FullDiskFailsNamingThePlaceAndLeavesNothing) {
  // Smaller than the sample bottle's archive, which holds 2.5 MiB of noise.
  SmallFileSystem small(tmp.path() / "small", "1m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error;
  const fs::path bottle = testing::make_sample_bottle(make_dir("bottles"), "Game");
  struct Row {
    const char* name;
    bool system_temp_dir;
    bool filled_meanwhile;
    GzipOptions options;
    const char* start;
    const char* ending;
  };
  const Row rows[] = {
      {"system temporary directory", true, false, GzipOptions{}, "not enough space in ",
       " MB free; set TMPDIR to a directory with more room"},
      {"directory given", false, false, SMALL_BLOCKS, "not enough space in ", " MB free"},
      {"filled meanwhile, many blocks", true, true, SMALL_BLOCKS, "cannot write '",
       "': [Errno 28] No space left on device; set TMPDIR to a directory with more room"},
      {"filled meanwhile, one block", true, true, GzipOptions{}, "cannot write '",
       "': [Errno 28] No space left on device; set TMPDIR to a directory with more room"},
      {"filled meanwhile, directory given", false, true, SMALL_BLOCKS, "cannot write '",
       "': [Errno 28] No space left on device"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string message;
    try {
      ScopedEnv tmpdir("TMPDIR", small.path().string());
      std::optional<testing::PosedFreeSpace> posed;
      if (row.filled_meanwhile) posed.emplace(testing::plenty_of_space);
      const std::optional<fs::path> out =
          row.system_temp_dir ? std::nullopt : std::optional<fs::path>(small.path());
      testing::kept_backup(record_of(bottle), out, row.options);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      message = failure.what();
    }
    const std::string start = row.start + small.path().string();
    EXPECT_EQ(message.substr(0, start.size()), start) << message;
    const std::string ending = row.ending;
    EXPECT_TRUE(message.size() > ending.size() &&
                message.substr(message.size() - ending.size()) == ending)
        << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_TRUE(fs::is_empty(small.path()));
  }
}

TEST_F(Backup, ReportsTheBytesReadUpToTheTotal) {
  const fs::path bottle = testing::make_sample_bottle(make_dir("bottles"), "Game");
  std::uint64_t expected_total = 0;
  for (const Member& member : SAMPLE_MEMBERS)
    if (member.kind == 'f') expected_total += fs::file_size(bottle.parent_path() / member.name);

  struct Report {
    std::string stage;
    std::uint64_t done;
    std::optional<std::uint64_t> total;
  };
  std::vector<Report> reports;
  set_activity_display([&](const Activity& activity) {
    reports.push_back({std::string(activity.stage), activity.done, activity.total});
  });
  testing::kept_backup(record_of(bottle), make_dir("out"), SMALL_BLOCKS);
  set_activity_display({});

  ASSERT_GE(reports.size(), 3u);
  const Report& end = reports.back();
  EXPECT_EQ(end.stage, "");
  EXPECT_FALSE(end.total);
  reports.pop_back();
  std::uint64_t before = 0;
  for (const Report& report : reports) {
    EXPECT_EQ(report.stage, "Creating backup for Game...");
    EXPECT_EQ(report.total, expected_total);
    EXPECT_GE(report.done, before);
    before = report.done;
  }
  EXPECT_EQ(reports.front().done, 0u);
  EXPECT_EQ(reports.back().done, expected_total);
}

// A packing marks its private file in use: the cleanup that a later run
// makes removes the file of a packing that was killed, never the one
// being written.
TEST_F(Backup, CleanupSparesTheFileOfARunningPacking) {
  const fs::path bottle = testing::make_sample_bottle(make_dir("bottles"), "Game");
  const fs::path out = make_dir("out");
  std::ofstream(out / ".vorlen-packing-Old-20260101-000000.tar.gz.Ab12Cd") << "abandoned";
  std::vector<std::vector<std::string>> seen;
  set_activity_display([&](const Activity& activity) {
    if (activity.stage.empty()) return;
    remove_abandoned_packings(out);
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(out))
      names.push_back(entry.path().filename().string());
    seen.push_back(names);
  });
  const fs::path archive = testing::kept_backup(record_of(bottle), out, SMALL_BLOCKS);
  set_activity_display({});
  ASSERT_FALSE(seen.empty());
  for (const std::vector<std::string>& names : seen) {
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind(".vorlen-packing-" + archive.filename().string() + ".", 0), 0u)
        << names[0];
  }
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(out), {}).size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(archive));
}

// An archive not kept goes at the end of its scope, but only while its
// name is still its own: a second packing of the bottle within the same
// second renames its archive onto the same name, and the first one's
// clean-up must leave that archive alone.
TEST_F(Backup, ArchiveNotKeptRemovesOnlyItsOwnFile) {
  const fs::path bottle = testing::make_sample_bottle(make_dir("bottles"), "Game");
  const fs::path out = make_dir("out");
  for (const bool taken_over : {false, true}) {
    SCOPED_TRACE(taken_over ? "its name taken by another archive" : "its name its own");
    fs::path name;
    {
      const PackedArchive archive = create_bottle_backup(record_of(bottle), out, SMALL_BLOCKS);
      name = archive.path();
      ASSERT_TRUE(fs::is_regular_file(name));
      if (taken_over) {
        std::ofstream(out / "second.tmp") << "the second packing's archive";
        fs::rename(out / "second.tmp", name);
      }
    }
    if (!taken_over) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
      EXPECT_TRUE(fs::is_empty(out));
      continue;
    }
    std::ifstream in(name);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "the second packing's archive");
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(out), {}), std::vector<fs::path>{name});
  }
}

// The interrupt flag stays set once raised, so the signal arrives in a child.
TEST_F(Backup, InterruptLeavesNothingBehind) {
  const fs::path bottle = testing::make_sample_bottle(make_dir("bottles"), "Game");
  const fs::path out = make_dir("out");
  EXPECT_EXIT(
      {
        install_interrupt_handlers();
        set_activity_display([](const Activity& activity) {
          if (activity.done >= 1048576) raise(SIGINT);
        });
        int code = 3;
        try {
          testing::kept_backup(record_of(bottle), out, SMALL_BLOCKS);
        } catch (const Interrupted& interrupted) {
          code = interrupted.signal_number == SIGINT && fs::is_empty(out) ? 0 : 4;
        }
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// A btrfs subvolume inside a bottle (a drive_c kept as one for snapshots)
// is part of the bottle: packing takes what it holds and removal takes it
// too, however the mount IDs are found. Only where nothing tells a mount
// from a subvolume does removal leave it, as it leaves a mount.
TEST_F(Backup, PackingAndRemovalBothTakeABtrfsSubvolume) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a btrfs image needs root";
  if (run("command -v mkfs.btrfs && command -v btrfs").first != 0) GTEST_SKIP() << "no btrfs tools";
  testing::PrivateMounts private_mounts;
  if (!private_mounts.ready()) GTEST_SKIP() << "no mount namespace of its own: " << private_mounts.error;
  const fs::path image = tmp.path() / "btrfs.img";
  const fs::path disk = make_dir("disk");
  ASSERT_EQ(run("truncate -s 200M " + quoted(image)).first, 0);
  ASSERT_EQ(run("mkfs.btrfs -q " + quoted(image)).first, 0);
  const auto [mounted, why] = run("mount -o loop " + quoted(image) + " " + quoted(disk));
  if (mounted != 0) GTEST_SKIP() << "cannot mount a btrfs image: " << why;
  struct Unmount {
    fs::path where;
    ~Unmount() {
      if (umount(where.c_str()) != 0) umount2(where.c_str(), MNT_DETACH);
    }
  } unmount{disk};

  struct Row {
    const char* name;
    std::vector<MountWay> withheld;
    bool removed;
  };
  const Row rows[] = {
      {"statx", {}, true},
      {"no statx", {MountWay::statx}, true},
      {"mount points only", {MountWay::statx, MountWay::file_handle}, true},
      {"device only", {MountWay::statx, MountWay::file_handle, MountWay::mountinfo}, false},
  };
  const fs::path out = make_dir("out");
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = "game-" + std::to_string(number++);
    const fs::path bottle = disk / name;
    const fs::path users = bottle / "drive_c/users";
    fs::create_directories(bottle / "drive_c");
    std::ofstream(bottle / "bottle.yml") << "Name: Game\n";
    ASSERT_EQ(run("btrfs subvolume create " + quoted(users)).first, 0);
    fs::create_directories(users / "steamuser/Saves");
    std::ofstream(users / "steamuser/Saves/save.dat") << "progress";
    ASSERT_NE(testing::lstat_of(users).st_dev, testing::lstat_of(bottle).st_dev);

    testing::WithheldMountWays withheld(row.withheld);
    time_t odd_mtime = 0;
    std::vector<std::string> names;
    for (const Member& member : read_members(testing::kept_backup(record_of(bottle), out), &odd_mtime))
      names.push_back(member.name + (member.kind == 'f' ? ": " + member.content : ""));
    EXPECT_EQ(names, (std::vector<std::string>{
                         name + "/", name + "/bottle.yml: Name: Game\n", name + "/drive_c/",
                         name + "/drive_c/users/", name + "/drive_c/users/steamuser/",
                         name + "/drive_c/users/steamuser/Saves/",
                         name + "/drive_c/users/steamuser/Saves/save.dat: progress"}));

    if (row.removed) {
      EXPECT_NO_THROW(remove_tree(bottle));
      EXPECT_FALSE(fs::exists(fs::symlink_status(bottle)));
    } else {
      try {
        remove_tree(bottle);
        ADD_FAILURE() << "the removal entered what might be a mount";
      } catch (const Failure& failure) {
        EXPECT_EQ(std::string(failure.what()), "cannot remove " + quoted(users) +
                                                   ": another file system is mounted there; it is left as it is");
      }
      EXPECT_EQ(file_content(users / "steamuser/Saves/save.dat"), "progress");
    }
  }
}

}  // namespace
}  // namespace vorlen
