// shared_file_writes DIR [MIB]: how writers of one file get on when each
// writes its own range at its offset, as the segments of a split file do,
// against as many writers each with a file of its own. For 1, 2, 4 and 8
// threads, each writing MIB MiB (default 256) in 64 KiB pwrites into the
// page cache of DIR's file system, prints
//   THREADS ONE_FILE_MIB_S OWN_FILES_MIB_S
// Build: g++ -O2 -std=c++20 bench/shared_file_writes.cc -o shared_file_writes -lpthread
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t BLOCK = 64 << 10;

// Seconds for `threads` writers of `bytes` each; one file when `shared`.
double timed_writes(const std::string& dir, unsigned threads, std::size_t bytes, bool shared) {
  std::vector<int> fds;
  for (unsigned i = 0; i < (shared ? 1u : threads); ++i) {
    const std::string path = dir + "/shared-writes-" + std::to_string(i);
    fds.push_back(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ::unlink(path.c_str());
    if (fds.back() < 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  const std::vector<char> block(BLOCK, 'x');
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> writers;
  for (unsigned i = 0; i < threads; ++i) {
    writers.emplace_back([&, i] {
      const int fd = shared ? fds[0] : fds[i];
      const off_t base = shared ? static_cast<off_t>(i * bytes) : 0;
      for (std::size_t done = 0; done < bytes; done += BLOCK) {
        if (::pwrite(fd, block.data(), BLOCK, base + static_cast<off_t>(done)) != static_cast<ssize_t>(BLOCK))
          std::abort();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int fd : fds) ::close(fd);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: shared_file_writes DIR [MIB]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  const std::size_t bytes = mib << 20;
  for (unsigned threads : {1u, 2u, 4u, 8u}) {
    const double total = static_cast<double>(threads * mib);
    const double one_file = total / timed_writes(dir, threads, bytes, true);
    const double own_files = total / timed_writes(dir, threads, bytes, false);
    std::printf("%u %.0f %.0f\n", threads, one_file, own_files);
  }
  return 0;
}
