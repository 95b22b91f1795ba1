// extract_pass ARCHIVE TARGET [one-stream]: the writing pass of an install
// on its own. Checks ARCHIVE for the empty directory TARGET (untimed), then
// times the writing pass into it and prints
//   SEGMENTS THREADS WALL_SECONDS CPU_SECONDS
// With "one-stream" the archive is written as one stream, as it was before
// segments. The threads are those the process may use: run it under
// `taskset` to give it fewer cores.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/worker.h"
#include "install/archive_segments_testing.h"
#include "install/safe_extract.h"

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: extract_pass ARCHIVE TARGET [one-stream]\n");
    return 2;
  }
  std::setlocale(LC_ALL, "C.UTF-8");
  const std::string archive = argv[1];
  const std::string target = argv[2];
  if (argc > 3 && std::strcmp(argv[3], "one-stream") == 0) vorlen::set_restart_interval(UINT64_MAX / 2);
  try {
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw vorlen::Failure("cannot open " + archive);
    const vorlen::CheckedMembers checked =
        vorlen::check_archive_members(vorlen::read_compressed_file(fd, archive), archive, target);
    ::close(fd);
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    vorlen::safe_extract_tar(archive, target, checked);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    const std::size_t segments = checked.segments.empty() ? 1 : checked.segments.size();
    const unsigned threads = segments > 1 ? std::min<unsigned>(vorlen::usable_cpus(), segments) : 2;
    std::printf("%zu %u %.3f %.3f\n", segments, threads, wall.count(), cpu_seconds() - cpu_before);
  } catch (const vorlen::Failure& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  return 0;
}
