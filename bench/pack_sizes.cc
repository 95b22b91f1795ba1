// Packs a tar stream read from standard input with the program's gzip
// writer, and again with every byte through level 9 (no stored stretches),
// and prints both sizes. With --time it packs the program's way only and
// prints the wall and CPU seconds of packing (the input is read first).
// Built by pack_sizes.sh against a build's client library.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "local/gzip_writer.h"
#include "local/gzip_writer_testing.h"

namespace {

std::uint64_t pack(const std::vector<char>& input, vorlen::GzipOptions options) {
  std::uint64_t size = 0;
  vorlen::GzipWriter writer([&](const std::uint8_t*, std::size_t n) { size += n; }, options);
  constexpr std::size_t PIECE = 1 << 20;
  for (std::size_t at = 0; at < input.size(); at += PIECE)
    writer.write(input.data() + at, std::min(PIECE, input.size() - at));
  writer.finish();
  return size;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char> input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (argc > 1 && std::strcmp(argv[1], "--time") == 0) {
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t size = pack(input, {});
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    std::printf("%.3f %.3f %llu\n", wall.count(), cpu_seconds() - cpu, static_cast<unsigned long long>(size));
    return 0;
  }
  const std::uint64_t planned = pack(input, {});
  std::uint64_t level9_only = 0;
  {
    vorlen::testing::PlannedPieces every_byte_compressed(
        [](const std::uint8_t*, std::size_t size, std::size_t) {
          return vorlen::PiecePlan{vorlen::PieceRun{size, false}};
        });
    level9_only = pack(input, {});
  }
  std::printf("%zu %llu %llu\n", input.size(), static_cast<unsigned long long>(planned),
              static_cast<unsigned long long>(level9_only));
  return 0;
}
