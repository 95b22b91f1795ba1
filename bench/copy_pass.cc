// copy_pass FROM TO: the move of a tree from one file system to another, as
// the install makes it when its working area lies on another file system
// than the bottles, then the flush the install makes before the bottle
// takes its name. Prints
//   COPY_SECONDS FLUSH_SECONDS CPU_SECONDS
// Linked with any build's client library: move_tree keeps one signature.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <string>

#include "core/errors.h"
#include "core/tree_copy.h"

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: copy_pass FROM TO\n");
    return 2;
  }
  std::setlocale(LC_ALL, "C.UTF-8");
  const std::string from = argv[1];
  const std::string to = argv[2];
  try {
    const auto start = std::chrono::steady_clock::now();
    vorlen::move_tree(from, to);
    const auto copied = std::chrono::steady_clock::now();
    const int dir = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::syncfs(dir) != 0) throw vorlen::Failure("cannot flush " + to);
    ::close(dir);
    const auto flushed = std::chrono::steady_clock::now();
    const std::chrono::duration<double> copy = copied - start;
    const std::chrono::duration<double> flush = flushed - copied;
    std::printf("%.3f %.3f %.3f\n", copy.count(), flush.count(), cpu_seconds());
  } catch (const vorlen::Failure& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  return 0;
}
