#include "install/inflate_ahead.h"

#include <optional>
#include <utility>

namespace vorlen {

namespace {

// Blocks inflated ahead of the reader: enough to ride out an uneven pace on
// either side, few enough that memory stays small.
constexpr std::size_t BLOCKS_AHEAD = 4;
// Blocks in use at once: those queued, the reader's and the one filling.
constexpr std::size_t BLOCKS_IN_USE = BLOCKS_AHEAD + 2;

}  // namespace

InflateAhead::InflateAhead(CompressedInput input, std::string name)
    : input_(std::move(input)),
      name_(std::move(name)),
      ready_(crew_, BLOCKS_AHEAD),
      spare_(BLOCKS_IN_USE) {
  if (!workers_.start([this] { run(); })) here_.emplace(std::move(input_), name_);
}

void InflateAhead::run() {
  GzipReader gzip(std::move(input_), name_);
  for (std::span<const std::uint8_t> piece = gzip.read(); !piece.empty(); piece = gzip.read()) {
    Block block{spare_.take(), 0};
    block.bytes.assign(piece.begin(), piece.end());
    block.consumed = gzip.consumed();
    ready_.send(std::move(block));
  }
  consumed_at_end_ = gzip.consumed();
  ready_.close();
}

std::span<const std::uint8_t> InflateAhead::read() {
  if (ended_) return {};
  if (here_) {
    std::span<const std::uint8_t> piece = here_->read();
    consumed_ = here_->consumed();
    ended_ = piece.empty();
    return piece;
  }
  spare_.give_back(std::move(current_.bytes));
  std::optional<Block> next = ready_.receive();
  if (!next) {
    current_ = Block();
    consumed_ = consumed_at_end_;
    ended_ = true;
    return {};
  }
  current_ = std::move(*next);
  consumed_ = current_.consumed;
  return current_.bytes;
}

}  // namespace vorlen
