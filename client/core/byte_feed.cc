#include "core/byte_feed.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace vorlen {

namespace {

// Pieces queued for the reader: the feeding side waits when the reader is
// this far behind, so memory stays a few pieces whatever the size.
constexpr std::size_t PIECES_QUEUED = 4;
// Pieces in use at once: those queued, the reader's and the one filling.
constexpr std::size_t PIECES_IN_USE = PIECES_QUEUED + 2;

}  // namespace

ByteFeed::ByteFeed(std::function<void(CompressedInput)> reader)
    : reader_(std::move(reader)), pieces_(crew_, PIECES_QUEUED), spare_(PIECES_IN_USE) {
  started_ = workers_.start([this] { read_pieces(); });
}

void ByteFeed::read_pieces() {
  Piece current;
  std::size_t offset = 0;
  reader_([&](std::span<std::uint8_t> buffer) -> std::size_t {
    while (offset == current.size()) {
      std::optional<Piece> next = pieces_.receive();
      if (!next) return 0;
      spare_.give_back(std::move(current));
      current = std::move(*next);
      offset = 0;
    }
    const std::size_t n = std::min(buffer.size(), current.size() - offset);
    std::memcpy(buffer.data(), current.data() + offset, n);
    offset += n;
    return n;
  });
}

void ByteFeed::feed(std::span<const std::uint8_t> bytes) {
  if (!started_) return;
  crew_.throw_if_stopped();
  if (bytes.empty()) return;
  Piece piece = spare_.take();
  piece.assign(bytes.begin(), bytes.end());
  pieces_.send(std::move(piece));
}

void ByteFeed::catch_up() {
  if (started_) pieces_.wait_until_drained();
}

void ByteFeed::finish(std::exception_ptr cause) {
  if (cause == nullptr) {
    pieces_.close();
  } else {
    pieces_.cut(std::move(cause));
  }
  workers_.join();
}

}  // namespace vorlen
