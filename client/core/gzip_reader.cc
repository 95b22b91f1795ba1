#include "core/gzip_reader.h"

#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/archive_failures.h"
#include "core/errors.h"

namespace vorlen {

namespace {

// Compressed bytes asked of the input at a time, and inflated bytes handed
// out at most per read: large enough that a call costs little per byte.
constexpr std::size_t INPUT_BLOCK = 128 * 1024;
constexpr std::size_t OUTPUT_BLOCK = MOST_PER_READ;

// Every gzip member begins with these two bytes.
constexpr std::uint8_t GZIP_MAGIC[2] = {0x1f, 0x8b};

// The flag bits of a member header that must be zero; the inflater itself
// lets them pass, where gzip and zlib refuse the member.
constexpr std::size_t FLAGS_OFFSET = 3;
constexpr std::uint8_t RESERVED_FLAGS = 0xe0;

std::string_view inflate_error_text(int status) {
  switch (status) {
    case ISAL_INVALID_WRAPPER:
      return "invalid gzip header";
    case ISAL_UNSUPPORTED_METHOD:
      return "unsupported gzip compression method";
    case ISAL_INCORRECT_CHECKSUM:
      return CHECK_VALUE_MISMATCH;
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

CompressedInput read_compressed_file_at(int fd, std::string name, std::uint64_t offset) {
  return [fd, name = std::move(name), offset](std::span<std::uint8_t> buffer) mutable -> std::size_t {
    for (;;) {
      ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (got >= 0) {
        offset += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
      }
      if (errno != EINTR) throw_path_error("cannot read", name, errno);
    }
  };
}

namespace {

// The inflater's state holds no pointer but those to the caller's buffers,
// and only the valid part of its output buffer (the window, and output not
// yet handed out) matters: a copy of that much goes on where it stood.
std::size_t saved_state_size(const inflate_state& state) {
  return offsetof(inflate_state, tmp_out_buffer) + static_cast<std::size_t>(state.tmp_out_valid);
}

}  // namespace

struct GzipReader::Inflater {
  CompressedInput input;
  std::string name;
  inflate_state state{};
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(INPUT_BLOCK);
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(OUTPUT_BLOCK);
  std::uint64_t taken = 0;     // bytes the input gave so far, from the start of the data
  std::uint64_t produced = 0;  // inflated bytes handed out so far
  bool input_ended = false;
  bool between_members = true;  // the next bytes start a member, or end the data
  bool any_member = false;
  bool finished = false;

  [[noreturn]] void fail(std::string_view detail) const { throw_unreadable_archive(name, detail); }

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

  std::span<const std::uint8_t> read(std::size_t most) {
    while (!finished) {
      if (between_members && !start_member()) {
        finished = true;
        break;
      }
      if (state.avail_in == 0 && !input_ended) refill();
      const std::uint32_t offered = state.avail_in;
      const std::size_t room = std::min(std::max<std::size_t>(most, 1), out.size());
      state.next_out = out.data();
      state.avail_out = static_cast<std::uint32_t>(room);
      int status = isal_inflate(&state);
      if (status < 0) fail(inflate_error_text(status));
      const std::size_t made = room - state.avail_out;
      if (state.block_state == ISAL_BLOCK_FINISH) {
        between_members = true;
      } else if (made == 0 && state.avail_in == 0 && input_ended) {
        fail("unexpected end of compressed data");
      } else if (made == 0 && state.avail_in == offered && offered > 0) {
        fail("damaged compressed data");  // no progress at all: never loop on it
      }
      if (made > 0) {
        produced += made;
        return {out.data(), made};
      }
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

GzipReader::GzipReader(CompressedInput input, std::string name, const InflatePosition& position)
    : GzipReader(std::move(input), std::move(name)) {
  Inflater& inflater = *inflater_;
  if (!position.state.empty()) {
    if (position.state.size() > sizeof inflater.state)
      inflater.fail("damaged compressed data");  // never a saved state
    std::memcpy(&inflater.state, position.state.data(), position.state.size());
  }
  inflater.state.next_in = inflater.in.data();
  inflater.state.avail_in = 0;
  inflater.state.next_out = nullptr;
  inflater.state.avail_out = 0;
  inflater.taken = position.compressed_offset;
  inflater.produced = position.output_offset;
  inflater.between_members = position.between_members;
  inflater.any_member = position.any_member;
}

GzipReader::~GzipReader() = default;

std::span<const std::uint8_t> GzipReader::read(std::size_t most) { return inflater_->read(most); }

std::uint64_t GzipReader::consumed() const { return inflater_->taken - inflater_->state.avail_in; }

std::uint64_t GzipReader::produced() const { return inflater_->produced; }

void GzipReader::save_position(InflatePosition& position) const {
  const Inflater& inflater = *inflater_;
  position.compressed_offset = consumed();
  position.output_offset = inflater.produced;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&inflater.state);
  position.state.assign(bytes, bytes + saved_state_size(inflater.state));
  position.between_members = inflater.between_members;
  position.any_member = inflater.any_member;
}

}  // namespace vorlen
