// The live progress line on a terminal: one line on standard error, redrawn
// in place while long work reports its bytes, erased before the program
// prints anything of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/activity.h"

namespace vorlen {

// The text of one progress line, without the codes that redraw it: the
// stage, the MB done and, when the total is known, the total, the
// percentage, the rate over `elapsed_seconds` and the time left; a plain MB
// count otherwise. A broken transfer waiting to go on says where it will
// resume; a resumed one says where it did, its rate counting only the bytes
// since. Cut to `width` - 3 code points, so that neither the line nor the
// "^C" a terminal echoes after it wraps. With `ascii`, for a locale that is
// not UTF-8, "..." stands for the ellipsis and other bytes outside ASCII are
// shown as "\xhh".
std::string format_progress_line(const Activity& activity, double elapsed_seconds,
                                 std::size_t width, bool ascii = false);

// Shows the activity reports as a progress line when standard error is a
// terminal; does nothing otherwise, so scripted runs see the same bytes.
void install_progress_line();

}  // namespace vorlen
