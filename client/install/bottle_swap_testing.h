// Test-only: the points of a swap at which a test stops the process, as a
// SIGKILL or a power cut would, to see what the next install finds there.
#pragma once

namespace vorlen {

// The points: the staged bottle flushed to disk and about to take the
// bottle's name; the old bottle set aside, the new one not yet renamed in
// (only where the file system cannot exchange two names).
enum class SwapStep { flushed, set_aside };

// Calls `step` at each point a swap reaches; nullptr stops the calls.
void set_swap_steps_for_testing(void (*step)(SwapStep));

}  // namespace vorlen
