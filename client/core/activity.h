// Byte counts of long work as it happens, for a live display on a terminal.
// Operations report unconditionally from the thread that runs them; nothing
// happens unless a front-end has set a display, so scripted runs see no
// difference at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace vorlen {

// What a display is told: the work under way (the operation's own progress
// text), bytes done so far, and the total when it is known.
struct Activity {
  std::string_view stage;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
  // Where a broken transfer was taken up again: the bytes it already had
  // (0 when it started over). Speed counts only what came since.
  std::optional<std::uint64_t> resumed_at;
  // The transfer broke and waits to go on from `done`.
  bool resuming = false;
};

// Receives every report; it decides itself how often to redraw.
using ActivityDisplay = std::function<void(const Activity&)>;

// Sets the display for the rest of the run (an empty one turns it off).
void set_activity_display(ActivityDisplay display);

// Tells the display, if any, how far the work `stage` has come.
void report_activity(std::string_view stage, std::uint64_t done,
                     std::optional<std::uint64_t> total = std::nullopt);

// Tells the display, if any, the whole state of the work.
void report_activity(const Activity& activity);

// Tells the display, if any, that the current work is over, so it can clear
// its line before the program prints results or asks a question.
void end_activity();

// Bytes done by several threads at once, added up for the one that reports
// them.
struct SharedProgress {
  std::atomic<std::uint64_t> consumed{0};
};

// Ends the display's line when its scope ends, however the work ends.
struct ActivityScope {
  ActivityScope() = default;
  ~ActivityScope() noexcept;
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;
};

}  // namespace vorlen
