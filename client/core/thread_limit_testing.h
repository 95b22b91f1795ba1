// Test-only: runs a check in a child process whose address space leaves
// room for little more than it already uses, so the system soon refuses a
// new thread's stack. A child, because the limit stays for the rest of the
// process.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <functional>

namespace vorlen::testing {

// Limits the calling process to what it uses now plus `spare` bytes.
inline void limit_address_space_to_used_plus(std::size_t spare) {
  std::ifstream statm("/proc/self/statm");
  unsigned long long pages = 0;
  statm >> pages;
  const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  const rlimit limit{used + spare, used + spare};
  setrlimit(RLIMIT_AS, &limit);
}

// Runs `check` in a forked child limited to `spare` more bytes; true when
// it returned true. A throw counts as false.
inline bool holds_with_little_room(std::size_t spare, const std::function<bool()>& check) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    limit_address_space_to_used_plus(spare);
    bool held = false;
    try {
      held = check();
    } catch (...) {
    }
    _exit(held ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vorlen::testing
