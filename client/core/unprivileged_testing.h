// Test-only: runs a check as a user without privileges, whoever runs the
// tests. Root reads files whatever their mode and writes into read-only
// directories, so a check of how a refused open is handled would prove
// nothing as root. As root the check runs in a forked child that has
// become `nobody` for good; as anyone else it runs in place.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vorlen::testing {

// The user and group `nobody` on Debian.
constexpr uid_t NOBODY_UID = 65534;
constexpr gid_t NOBODY_GID = 65534;

// What an unprivileged check reported: its own text, or why it could not run.
struct UnprivilegedRun {
  bool ran = false;
  std::string text;  // the check's result, or the reason it did not run
};

// Runs `check` as an unprivileged user and returns the text it returned; a
// throw is reported as "threw: " and its message. As root, `owned` paths are
// given to `nobody` first, so that user owns what a normal user's test
// would own; every directory above them must let others through.
inline UnprivilegedRun run_unprivileged(const std::vector<std::filesystem::path>& owned,
                                        const std::function<std::string()>& check) {
  auto guarded = [&check]() -> std::string {
    try {
      return check();
    } catch (const std::exception& failure) {
      return std::string("threw: ") + failure.what();
    }
  };
  if (geteuid() != 0) return {true, guarded()};
  for (const std::filesystem::path& path : owned) {
    if (lchown(path.c_str(), NOBODY_UID, NOBODY_GID) != 0)
      return {false, "cannot give " + path.string() + " to nobody: " + std::strerror(errno)};
  }
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {false, std::string("pipe: ") + std::strerror(errno)};
  const pid_t child = fork();
  if (child < 0) return {false, std::string("fork: ") + std::strerror(errno)};
  if (child == 0) {
    close(pipe_ends[0]);
    std::string text;
    // Supplementary groups first: they would keep root's group rights.
    if (setgroups(0, nullptr) != 0 || setresgid(NOBODY_GID, NOBODY_GID, NOBODY_GID) != 0 ||
        setresuid(NOBODY_UID, NOBODY_UID, NOBODY_UID) != 0) {
      text = std::string("cannot become nobody: ") + std::strerror(errno);
    } else {
      for (const std::filesystem::path& path : owned) {
        if (access(path.c_str(), F_OK) != 0 && errno == EACCES)
          text = "nobody cannot reach " + path.string() + ": a directory above it is closed";
      }
    }
    const char status = text.empty() ? 0 : 2;
    if (text.empty()) text = guarded();
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t wrote = write(pipe_ends[1], text.data() + done, text.size() - done);
      if (wrote <= 0) break;
      done += static_cast<std::size_t>(wrote);
    }
    _exit(status);
  }
  close(pipe_ends[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, text};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return {false, text};
  return {false, "the unprivileged child ended abnormally: " + text};
}

}  // namespace vorlen::testing
