#include "install/gzip_reader.h"

#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/errors.h"

namespace vorlen {

namespace {

// Compressed bytes asked of the input at a time, and inflated bytes handed
// out at most per read: large enough that a call costs little per byte.
constexpr std::size_t INPUT_BLOCK = 128 * 1024;
constexpr std::size_t OUTPUT_BLOCK = 256 * 1024;

// Every gzip member begins with these two bytes.
constexpr std::uint8_t GZIP_MAGIC[2] = {0x1f, 0x8b};

// The flag bits of a member header that must be zero; the inflater itself
// lets them pass, where gzip and zlib refuse the member.
constexpr std::size_t FLAGS_OFFSET = 3;
constexpr std::uint8_t RESERVED_FLAGS = 0xe0;

const char* inflate_error_text(int status) {
  switch (status) {
    case ISAL_INVALID_WRAPPER:
      return "invalid gzip header";
    case ISAL_UNSUPPORTED_METHOD:
      return "unsupported gzip compression method";
    case ISAL_INCORRECT_CHECKSUM:
      return "gzip check value or length does not match the data";
    default:
      return "damaged compressed data";
  }
}

}  // namespace

CompressedInput read_compressed_file(int fd, std::string name) {
  return [fd, name = std::move(name)](std::span<std::uint8_t> buffer) -> std::size_t {
    for (;;) {
      ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) throw_path_error("cannot read", name, errno);
    }
  };
}

struct GzipReader::Inflater {
  CompressedInput input;
  std::string name;
  inflate_state state{};
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(INPUT_BLOCK);
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(OUTPUT_BLOCK);
  std::uint64_t taken = 0;     // bytes the input gave so far
  bool input_ended = false;
  bool between_members = true;  // the next bytes start a member, or end the data
  bool any_member = false;
  bool finished = false;

  [[noreturn]] void fail(const std::string& detail) const {
    throw Failure("cannot read archive '" + name + "': " + detail);
  }

  // Moves what is left to the front of the buffer and reads more after it.
  void refill() {
    std::size_t left = state.avail_in;
    if (left > 0) std::memmove(in.data(), state.next_in, left);
    std::size_t got = input(std::span<std::uint8_t>(in.data() + left, in.size() - left));
    if (got == 0) input_ended = true;
    taken += got;
    state.next_in = in.data();
    state.avail_in = static_cast<std::uint32_t>(left + got);
  }

  // Decides, at a member boundary, whether another member follows; false
  // at the clean end of the data.
  bool start_member() {
    while (state.avail_in < sizeof GZIP_MAGIC && !input_ended) refill();
    if (state.avail_in == 0 && any_member) return false;
    if (state.avail_in < sizeof GZIP_MAGIC ||
        std::memcmp(state.next_in, GZIP_MAGIC, sizeof GZIP_MAGIC) != 0) {
      if (!any_member) throw Failure("not a gzip-compressed tar archive: '" + name + "'");
      fail("trailing garbage after the compressed data");
    }
    while (state.avail_in <= FLAGS_OFFSET && !input_ended) refill();
    if (state.avail_in > FLAGS_OFFSET && (state.next_in[FLAGS_OFFSET] & RESERVED_FLAGS) != 0)
      fail(inflate_error_text(ISAL_INVALID_WRAPPER));
    isal_inflate_reset(&state);
    state.crc_flag = ISAL_GZIP;  // parse the header, check CRC and length
    between_members = false;
    any_member = true;
    return true;
  }

  std::span<const std::uint8_t> read() {
    while (!finished) {
      if (between_members && !start_member()) {
        finished = true;
        break;
      }
      if (state.avail_in == 0 && !input_ended) refill();
      const std::uint32_t offered = state.avail_in;
      state.next_out = out.data();
      state.avail_out = static_cast<std::uint32_t>(out.size());
      int status = isal_inflate(&state);
      if (status < 0) fail(inflate_error_text(status));
      std::size_t produced = out.size() - state.avail_out;
      if (state.block_state == ISAL_BLOCK_FINISH) {
        between_members = true;
      } else if (produced == 0 && state.avail_in == 0 && input_ended) {
        fail("unexpected end of compressed data");
      } else if (produced == 0 && state.avail_in == offered && offered > 0) {
        fail("damaged compressed data");  // no progress at all: never loop on it
      }
      if (produced > 0) return {out.data(), produced};
    }
    return {};
  }
};

GzipReader::GzipReader(CompressedInput input, std::string name)
    : inflater_(std::make_unique<Inflater>()) {
  inflater_->input = std::move(input);
  inflater_->name = std::move(name);
  isal_inflate_init(&inflater_->state);
}

GzipReader::~GzipReader() = default;

std::span<const std::uint8_t> GzipReader::read() { return inflater_->read(); }

std::uint64_t GzipReader::consumed() const { return inflater_->taken - inflater_->state.avail_in; }

}  // namespace vorlen
