// Inflating gzip data as a stream: one member or several after one
// another, read as one, with every damage reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vorlen {

// The most inflated bytes one read hands out.
inline constexpr std::size_t MOST_PER_READ = 256 * 1024;

// Fills the buffer with the next compressed bytes and returns how many it
// gave; 0 means the input has ended.
using CompressedInput = std::function<std::size_t(std::span<std::uint8_t>)>;

// Input read from the open file `fd` (not owned); `name` is shown in failures.
CompressedInput read_compressed_file(int fd, std::string name);

// Input read from the open file `fd` (not owned) from byte `offset` on,
// whatever its file offset: several readers may share one descriptor.
CompressedInput read_compressed_file_at(int fd, std::string name, std::uint64_t offset);

// Where a GzipReader stood between two reads: the inflater's whole state,
// its 32 KiB window and the current block's codes included, so that another
// reader given the same compressed bytes from `compressed_offset` on goes on
// from there byte for byte. About 54 KiB, at most 86 KiB.
struct InflatePosition {
  std::uint64_t compressed_offset = 0;
  std::uint64_t output_offset = 0;  // inflated bytes handed out before it
  std::vector<std::uint8_t> state;  // empty: the start of the data
  bool between_members = true;
  bool any_member = false;
};

// Yields the inflated bytes of gzip data. Anything but well-formed gzip
// (bad header, damaged data, wrong check value or length, cut short,
// garbage after the last member) raises Failure naming `name`.
class GzipReader {
 public:
  GzipReader(CompressedInput input, std::string name);
  // Goes on from `position`, saved by another reader of the same data;
  // `input` gives the compressed bytes from its compressed_offset on.
  GzipReader(CompressedInput input, std::string name, const InflatePosition& position);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // The next piece of inflated data, at most `most` bytes (at least 1),
  // valid until the next call; empty once the last member has ended.
  std::span<const std::uint8_t> read(std::size_t most = SIZE_MAX);

  // Compressed bytes taken from the input so far, counted from the start
  // of the data.
  std::uint64_t consumed() const;

  // Inflated bytes handed out so far, counted from the start of the data.
  std::uint64_t produced() const;

  // Saves where the reader stands now, between two reads, into `position`
  // (whose room is reused).
  void save_position(InflatePosition& position) const;

 private:
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace vorlen
