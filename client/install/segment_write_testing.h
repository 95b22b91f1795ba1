// Test-only: the switches that set how many threads write segments, and
// the steps a test runs where a file split between segments is begun and
// where a later segment has written its part of it, so the test can hold
// the one while it waits for the other.
#pragma once

#include "core/posed_testing.h"

namespace vorlen {

// Makes the writing pass in segments start `count` writers whatever the
// machine has; 0 goes back to one per usable CPU.
void set_segment_writers_for_testing(unsigned count);

// A step run on the writing thread itself; nullptr runs none.
using SplitFileStep = void (*)();
// Run by the segment that makes a split file once it has begun it, before
// it writes its own part.
void set_split_file_begun_step(SplitFileStep step);
// Run by a segment that continues a split file once its part is written.
void set_split_file_part_step(SplitFileStep step);

}  // namespace vorlen

namespace vorlen::testing {

using PosedSegmentWriters = Posed<unsigned, set_segment_writers_for_testing>;
using PosedSplitFileBegun = Posed<SplitFileStep, set_split_file_begun_step>;
using PosedSplitFilePart = Posed<SplitFileStep, set_split_file_part_step>;

}  // namespace vorlen::testing
