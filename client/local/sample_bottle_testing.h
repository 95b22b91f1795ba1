// A realistic bottle for tests, built on disk: "bottle.yml" as Bottles writes
// it, a drive_c tree, the dosdevices links (z: points at "/"), a relative
// link, a hard-linked file, an empty directory, a sparse file, a name beyond
// ASCII, unusual modes and fixed times. Only test code includes this header.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorlen::testing {

// The details written into a sample bottle's "bottle.yml".
struct SampleBottleSettings {
  std::string name = "Game: Remastered";
  std::string arch = "win64";
  std::string runner = "soda-9.0-1";
  std::string environment = "Gaming";
  std::string windows = "win10";
};

// Modification time of every entry of a sample bottle.
inline constexpr std::time_t SAMPLE_BOTTLE_MTIME = 1700000000;

// Size of the sample's largest file: more than two read chunks, not a
// multiple of any block size.
inline constexpr std::size_t SAMPLE_EXE_SIZE = 2 * 1048576 + 524288 + 123;

// "bottle.yml" in Bottles' own layout: sorted top-level keys at column 0,
// nested maps indented by two spaces.
inline std::string sample_bottle_yml(const SampleBottleSettings& settings) {
  return "Arch: " + settings.arch + "\n" +
         "Creation_Date: '2024-05-01 10:00:00.000000'\n"
         "DXVK: dxvk-2.3\n"
         "Environment: " + settings.environment + "\n" +
         "Name: '" + settings.name + "'\n" +
         "Parameters:\n"
         "  dxvk: true\n"
         "  Name: nested-value\n"
         "  vkd3d: true\n"
         "Path: game\n"
         "Runner: " + settings.runner + "\n" +
         "Windows: " + settings.windows + "\n";
}

// Deterministic bytes that gzip cannot shrink much.
inline std::string sample_noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

namespace sample_detail {

inline void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("sample bottle: " + what);
}

inline void write_file(const std::filesystem::path& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  check(chmod(path.c_str(), mode) == 0, "chmod " + path.string());
}

inline void make_dir(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::create_directories(path);
  check(chmod(path.c_str(), mode) == 0, "chmod " + path.string());
}

}  // namespace sample_detail

// Writes the sample bottle at root/directory and returns its path.
inline std::filesystem::path make_sample_bottle(const std::filesystem::path& root,
                                                const std::string& directory,
                                                const SampleBottleSettings& settings = {}) {
  using namespace sample_detail;
  namespace fs = std::filesystem;
  const fs::path bottle = root / directory;
  make_dir(bottle, 0750);
  write_file(bottle / "bottle.yml", sample_bottle_yml(settings), 0644);
  write_file(bottle / "system.reg", "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n", 0644);
  write_file(bottle / "user.reg", "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21\n", 0600);
  write_file(bottle / "userdef.reg", "WINE REGISTRY Version 2\n", 0644);

  make_dir(bottle / "dosdevices", 0755);
  fs::create_symlink("../drive_c", bottle / "dosdevices" / "c:");
  fs::create_symlink("/", bottle / "dosdevices" / "z:");

  const fs::path game = bottle / "drive_c" / "Program Files" / "Game";
  make_dir(bottle / "drive_c", 0755);
  make_dir(bottle / "drive_c" / "Program Files", 0755);
  make_dir(game, 0750);
  write_file(game / "game.exe", sample_noise(SAMPLE_EXE_SIZE), 0755);
  write_file(game / "data.pak", "PAK\x01 shared level data\n", 0644);
  make_dir(game / "logs", 0755);
  write_file(game / "logs" / "run.log", "started\n", 0644);
  fs::create_symlink("logs/run.log", game / "latest.log");
  make_dir(bottle / "drive_c" / "ProgramData", 0755);

  const fs::path user = bottle / "drive_c" / "users" / "steamuser";
  make_dir(bottle / "drive_c" / "users", 0755);
  make_dir(user, 0755);
  make_dir(user / "Documents", 0755);
  write_file(user / "Documents" / "Caf\xC3\xA9.txt", "save slot 1\n", 0600);
  fs::create_hard_link(game / "data.pak", user / "Documents" / "data.pak.bak");
  make_dir(user / "Temp", 0755);

  const fs::path system32 = bottle / "drive_c" / "windows" / "system32";
  make_dir(bottle / "drive_c" / "windows", 0755);
  make_dir(system32, 0755);
  write_file(system32 / "kernel32.dll", "MZ\x90 not really a DLL\n", 0644);
  // A file that is all hole: stored as plain data, read back as zeros.
  write_file(system32 / "spool.dat", "", 0644);
  check(truncate((system32 / "spool.dat").c_str(), 65536) == 0, "truncate spool.dat");

  // Children first, so setting a child's time cannot touch its parent's.
  std::vector<fs::path> entries{bottle};
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(bottle))
    entries.push_back(entry.path());
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const timespec times[2] = {{SAMPLE_BOTTLE_MTIME, 0}, {SAMPLE_BOTTLE_MTIME, 0}};
    check(utimensat(AT_FDCWD, it->c_str(), times, AT_SYMLINK_NOFOLLOW) == 0,
          "utimensat " + it->string());
  }
  return bottle;
}

}  // namespace vorlen::testing
