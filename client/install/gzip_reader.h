// Inflating gzip files as a stream: one member or several after one
// another, read as one, with every damage reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace vorlen {

// Fills the buffer with the next compressed bytes and returns how many it
// gave; 0 means the input has ended.
using CompressedInput = std::function<std::size_t(std::span<std::uint8_t>)>;

// Input read from the open file `fd` (not owned); `name` is shown in failures.
CompressedInput read_compressed_file(int fd, std::string name);

// Yields the inflated bytes of gzip data. Anything but well-formed gzip
// (bad header, damaged data, wrong check value or length, cut short,
// garbage after the last member) raises Failure naming `name`.
class GzipReader {
 public:
  GzipReader(CompressedInput input, std::string name);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // The next piece of inflated data, valid until the next call; empty once
  // the last member has ended.
  std::span<const std::uint8_t> read();

  // Compressed bytes taken from the input so far.
  std::uint64_t consumed() const;

 private:
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace vorlen
