#include "install/inflate_ahead.h"

namespace vorlen {

namespace {

// Blocks inflated ahead of the reader: enough to ride out an uneven pace on
// either side, few enough that memory stays small.
constexpr std::size_t BLOCKS_AHEAD = 4;

}  // namespace

// Every block in use is queued, with the reader or with the thread, so the
// spare channel always has room for one more.
InflateAhead::InflateAhead(CompressedInput input, std::string name)
    : input_(std::move(input)),
      name_(std::move(name)),
      ready_(crew_, BLOCKS_AHEAD),
      spare_(crew_, BLOCKS_AHEAD + 2) {
  if (!workers_.start([this] { run(); })) here_.emplace(std::move(input_), name_);
}

void InflateAhead::run() {
  GzipReader gzip(std::move(input_), name_);
  for (;;) {
    Block block{spare_.try_receive().value_or(std::vector<std::uint8_t>()), 0};
    std::span<const std::uint8_t> piece = gzip.read();
    block.bytes.assign(piece.begin(), piece.end());
    block.consumed = gzip.consumed();
    ready_.send(std::move(block));
    if (piece.empty()) return;
  }
}

std::span<const std::uint8_t> InflateAhead::read() {
  if (ended_) return {};
  if (here_) {
    std::span<const std::uint8_t> piece = here_->read();
    consumed_ = here_->consumed();
    ended_ = piece.empty();
    return piece;
  }
  if (!current_.bytes.empty()) spare_.send(std::move(current_.bytes));
  // The thread sends an empty block at the end and nothing after it.
  current_ = std::move(*ready_.receive());
  consumed_ = current_.consumed;
  ended_ = current_.bytes.empty();
  return current_.bytes;
}

}  // namespace vorlen
