// Putting a ready bottle at its place in the Bottles data directory: staged
// beside the target, then renamed in, so the target holds a whole bottle,
// old or new, at every moment.
#pragma once

#include <filesystem>

#include "core/progress.h"

namespace vorlen {

// Where the swap ended: the new bottle in place, or another install (or the
// user) put a bottle at the target while this one was getting ready.
enum class Placed { installed, target_taken };

// True when anything stands at `target`, a dangling link included: the one
// rule for "the bottle exists" of the install and its wizard.
bool bottle_exists(const std::filesystem::path& target);

// Readies the Bottles directory `dir` for an install: puts back each bottle
// an install killed mid-swap had set aside (one line on standard error
// each) and removes the scratch trees such installs left.
void tidy_bottles_dir(const std::filesystem::path& dir);

// Moves the extracted bottle `source` to `target`, swapping it for the
// bottle there when `replacing` (reported as "Removing existing bottle").
Placed swap_into_place(const std::filesystem::path& source, const std::filesystem::path& target,
                       bool replacing, const ProgressCallback& progress);

}  // namespace vorlen
