#include "frontend/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "core/activity.h"
#include "core/text.h"

namespace vorlen {

namespace {

using Clock = std::chrono::steady_clock;

// About five redraws a second: lively enough to show motion, and cheap on a
// slow terminal or a remote session.
constexpr Clock::duration REDRAW_INTERVAL = std::chrono::milliseconds(200);
constexpr std::size_t FALLBACK_WIDTH = 80;
constexpr double MAX_TIME_LEFT = 100.0 * 3600.0;

// "m:ss" below an hour, "h:mm:ss" above.
std::string format_duration(std::uint64_t seconds) {
  const std::uint64_t hours = seconds / 3600;
  const std::uint64_t minutes = seconds / 60 % 60;
  const std::uint64_t rest = seconds % 60;
  std::string text = hours > 0 ? std::to_string(hours) + ":" : "";
  text += (hours > 0 && minutes < 10 ? "0" : "") + std::to_string(minutes) + ":";
  text += (rest < 10 ? "0" : "") + std::to_string(rest);
  return text;
}

std::size_t terminal_width() {
  winsize size {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return FALLBACK_WIDTH;
  return size.ws_col;
}

// Best effort: a terminal that takes no more output costs the display, not
// the work.
void write_to_terminal(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What is on the terminal now, and since when the current stage runs.
struct LineState {
  std::string stage;
  Clock::time_point stage_start;
  Clock::time_point last_draw;
  std::string shown;  // the line on the terminal; empty when none is
};

LineState& line_state() {
  static LineState state;
  return state;
}

void show_activity(LineState& state, const Activity& activity) {
  if (activity.stage.empty()) {
    // The line goes before the program writes anything of its own.
    if (!state.shown.empty()) write_to_terminal("\r\x1b[K");
    state = LineState{};
    return;
  }
  const Clock::time_point now = Clock::now();
  const bool new_stage = activity.stage != state.stage;
  if (new_stage) {
    state.stage = activity.stage;
    state.stage_start = now;
  }
  // A new stage and the last bytes of a stage are always shown, so quick
  // stages still appear and a finished transfer reads 100%.
  const bool finished = activity.total && activity.done >= *activity.total;
  if (!new_stage && !finished && now - state.last_draw < REDRAW_INTERVAL) return;
  const double elapsed = std::chrono::duration<double>(now - state.stage_start).count();
  const std::string line =
      format_progress_line(activity.stage, activity.done, activity.total, elapsed, terminal_width());
  state.last_draw = now;
  if (line == state.shown) return;
  write_to_terminal("\r" + line + "\x1b[K");
  state.shown = line;
}

}  // namespace

std::string format_progress_line(std::string_view stage, std::uint64_t done,
                                 std::optional<std::uint64_t> total, double elapsed_seconds,
                                 std::size_t width) {
  std::string line = escape_control_characters(stage);
  const double done_bytes = static_cast<double>(done);
  if (total) {
    const double total_bytes = static_cast<double>(*total);
    const std::uint64_t percent =
        done >= *total ? 100 : static_cast<std::uint64_t>(done_bytes * 100.0 / total_bytes);
    line += " " + format_mb(done_bytes, 1) + " / " + format_mb(total_bytes, 1) + " MB  " +
            std::to_string(percent) + "%";
    if (elapsed_seconds > 0 && done > 0) {
      const double rate = done_bytes / elapsed_seconds;
      line += "  " + format_mb(rate, 1) + " MB/s";
      if (done < *total) {
        // Beyond a few days the figure says nothing but "stalled".
        const double left = std::ceil((total_bytes - done_bytes) / rate);
        if (left < MAX_TIME_LEFT)
          line += "  " + format_duration(static_cast<std::uint64_t>(left)) + " left";
      }
    }
  } else if (done > 0) {
    line += " " + format_mb(done_bytes, 1) + " MB";
  }
  return width == 0 ? std::string() : cut_code_points(line, width - 1);
}

void install_progress_line() {
  if (isatty(STDERR_FILENO) != 1) return;
  set_activity_display([](const Activity& activity) { show_activity(line_state(), activity); });
  // Whatever path the run took, the terminal is left without a stale line.
  // The state is made first, so it is destroyed only after this handler ran.
  line_state();
  std::atexit([] { show_activity(line_state(), Activity{}); });
}

}  // namespace vorlen
