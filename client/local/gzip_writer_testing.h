// Test-only: the switch that replaces how a GzipWriter decides which bytes
// of a block to store and which to compress, so a measurement can pack
// every byte at level 9.
#pragma once

#include "core/posed_testing.h"
#include "local/deflate_piece.h"

namespace vorlen {

// GzipWriters made from now on plan their blocks with `planner`; nullptr
// restores plan_piece.
void set_piece_planner(PiecePlanner planner);

}  // namespace vorlen

namespace vorlen::testing {

// GzipWriters made in the scope plan their blocks with the planner given.
using PlannedPieces = Posed<PiecePlanner, set_piece_planner>;

}  // namespace vorlen::testing
