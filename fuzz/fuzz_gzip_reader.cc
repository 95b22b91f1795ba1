// Feeds arbitrary bytes to the gzip reader in pieces of varying size and
// checks it against zlib: whatever the reader accepts, zlib must decode, as
// one member after another, to the same bytes. Damage the reader lets
// through would reach the tar reader as a silently wrong archive.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "core/errors.h"
#include "core/gzip_reader.h"

namespace {

// Inflated output beyond this is not compared (a small input can expand
// a thousandfold).
constexpr std::size_t OUTPUT_LIMIT = 8u << 20;

// The inflated bytes of every member in `data`, or nothing when zlib finds
// any fault; `cut` is set when the output limit was reached.
std::optional<std::string> inflate_members(std::span<const std::uint8_t> data, bool& cut) {
  std::string out;
  std::size_t pos = 0;
  unsigned char buffer[65536];
  while (pos < data.size()) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) std::abort();
    stream.next_in = const_cast<Bytef*>(data.data() + pos);
    stream.avail_in = static_cast<uInt>(data.size() - pos);
    int status = Z_OK;
    while (status == Z_OK) {
      stream.next_out = buffer;
      stream.avail_out = sizeof buffer;
      status = inflate(&stream, Z_NO_FLUSH);
      out.append(reinterpret_cast<char*>(buffer), sizeof buffer - stream.avail_out);
      if (out.size() > OUTPUT_LIMIT) {
        cut = true;
        inflateEnd(&stream);
        return out;
      }
    }
    pos = data.size() - stream.avail_in;
    inflateEnd(&stream);
    if (status != Z_STREAM_END) return std::nullopt;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces the input arrives in.
  const std::size_t piece = 1 + data[0] % 64 * 97;
  const std::span<const std::uint8_t> gzip(data + 1, size - 1);
  std::size_t offered = 0;
  vorlen::CompressedInput input = [&](std::span<std::uint8_t> buffer) {
    std::size_t n = std::min({buffer.size(), piece, gzip.size() - offered});
    std::copy_n(gzip.data() + offered, n, buffer.data());
    offered += n;
    return n;
  };

  std::string ours;
  try {
    vorlen::GzipReader reader(input, "fuzz.gz");
    for (;;) {
      std::span<const std::uint8_t> block = reader.read();
      if (block.empty()) break;
      ours.append(reinterpret_cast<const char*>(block.data()), block.size());
      if (ours.size() > OUTPUT_LIMIT) return 0;
      if (reader.consumed() > gzip.size()) std::abort();
    }
  } catch (const vorlen::Failure&) {
    return 0;
  }

  bool cut = false;
  std::optional<std::string> theirs = inflate_members(gzip, cut);
  if (cut) return 0;
  if (!theirs || *theirs != ours) std::abort();
  return 0;
}
