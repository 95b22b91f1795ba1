// One block of a gzip member's deflate data: runs of bytes that cannot
// shrink are stored as they are, at the speed of a copy; the rest is
// compressed at level 9.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct libdeflate_compressor;

namespace vorlen {

// How far back deflate copies from: the bytes before a block that its data
// may still repeat.
inline constexpr std::size_t DEFLATE_WINDOW = 32768;

// A stretch of a block's input, written either as stored deflate blocks or
// compressed.
struct PieceRun {
  std::size_t size = 0;
  bool stored = false;
  // Compressed with the window before the run as the compressor's history,
  // for bytes that repeat what came before it (a stored run, or the end of
  // the block before).
  bool with_history = false;
};

// The runs of one block, in order; their sizes add up to the block's size.
using PiecePlan = std::vector<PieceRun>;

// Decides which runs of a block's input to store: a plan from the bytes and
// the `history` bytes of the stream just before them (at input - history).
using PiecePlanner = PiecePlan (*)(const std::uint8_t* input, std::size_t size, std::size_t history);

// The rule used for packing: stretches whose byte histogram is as flat as
// random data's are stored, unless their bytes repeat within deflate's
// window; everything else is compressed.
PiecePlan plan_piece(const std::uint8_t* input, std::size_t size, std::size_t history = 0);

// Bits per byte of the histogram of `size` bytes, corrected for the
// sample's size so that uniform random bytes come out near 8 at any size.
double byte_entropy(const std::uint8_t* input, std::size_t size);

// Writes `input` as deflate data following `plan`, from `output`'s start
// (grown as needed), and returns the bytes used. `history` bytes of the
// stream before `input` (at most DEFLATE_WINDOW) are readable at input -
// history; runs with history may copy from them. The data ends on a byte
// boundary; its last deflate block is marked final only when `last`, so
// another piece may follow directly. A compressed run that would come out
// larger than stored is stored.
std::size_t deflate_piece(libdeflate_compressor* compressor, const std::uint8_t* input,
                          std::size_t size, std::size_t history, const PiecePlan& plan,
                          std::vector<std::uint8_t>& output, bool last);

}  // namespace vorlen
