// One block of a gzip member's deflate data: runs of bytes that cannot
// shrink are stored as they are, at the speed of a copy; the rest is
// compressed at level 9.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct libdeflate_compressor;

namespace vorlen {

// A stretch of a block's input, written either as stored deflate blocks or
// compressed.
struct PieceRun {
  std::size_t size = 0;
  bool stored = false;
};

// The runs of one block, in order; their sizes add up to the block's size.
using PiecePlan = std::vector<PieceRun>;

// Decides which runs of a block's input to store: a plan from the bytes.
using PiecePlanner = PiecePlan (*)(const std::uint8_t* input, std::size_t size);

// The rule used for packing: stretches whose byte histogram is as flat as
// random data's are stored, everything else is compressed.
PiecePlan plan_piece(const std::uint8_t* input, std::size_t size);

// Bits per byte of the histogram of `size` bytes, corrected for the
// sample's size so that uniform random bytes come out near 8 at any size.
double byte_entropy(const std::uint8_t* input, std::size_t size);

// Writes `input` as deflate data following `plan`, from `output`'s start
// (grown as needed), and returns the bytes used. The data ends on a byte
// boundary; its last deflate block is marked final only when `last`, so
// another piece may follow directly. A compressed run that would come out
// larger than stored is stored.
std::size_t deflate_piece(libdeflate_compressor* compressor, const std::uint8_t* input,
                          std::size_t size, const PiecePlan& plan,
                          std::vector<std::uint8_t>& output, bool last);

}  // namespace vorlen
