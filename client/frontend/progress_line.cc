#include "frontend/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "core/activity.h"
#include "core/console.h"
#include "core/interrupt.h"
#include "core/text.h"

namespace vorlen {

namespace {

using Clock = std::chrono::steady_clock;

// About five redraws a second: lively enough to show motion, and cheap on a
// slow terminal or a remote session.
constexpr Clock::duration REDRAW_INTERVAL = std::chrono::milliseconds(200);
constexpr std::size_t FALLBACK_WIDTH = 80;
// Columns the line leaves free at the right: a user's Ctrl-C is echoed as
// "^C" after it, and the cursor needs a column behind that.
constexpr std::size_t RIGHT_MARGIN = 3;
constexpr std::size_t ECHOED_INTERRUPT = 2;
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

// `text` with the ellipsis as "..." and every other byte outside ASCII as
// "\xhh", for a terminal that does not read UTF-8.
std::string ascii_only(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (text.substr(pos, 3) == "\u2026") {
      out += "...";
      pos += 2;
    } else if (byte >= 0x80) {
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    } else {
      out += text[pos];
    }
  }
  return out;
}

// What is on the terminal now, and since when the current stage runs.
struct LineState {
  TerminalAbilities abilities;
  std::string stage;
  // A transfer that broke or went on again starts a new segment: its
  // speed is measured afresh, and the change is shown at once.
  std::optional<std::uint64_t> resumed_at;
  bool resuming = false;
  Clock::time_point stage_start;
  Clock::time_point last_draw;
  std::string shown;  // the line on the terminal; empty when none is
};

LineState& line_state() {
  static LineState state;
  return state;
}

// What takes the shown line off the screen: an erase of the row, or on a
// terminal without control sequences, spaces over it. After Ctrl-C the
// terminal has echoed "^C" behind the line; the margin kept the echo on
// the same row, and the spaces cover it too.
std::string erase_sequence(const LineState& state) {
  if (state.abilities.escapes) return "\r\x1b[K";
  std::size_t columns = code_point_count(state.shown);
  if (interrupt_signal() == SIGINT) columns += ECHOED_INTERRUPT;
  return "\r" + std::string(std::min(columns, terminal_width() - 1), ' ') + "\r";
}

// What draws `line` over the shown one: an erase to the end of the row, or
// on a terminal without control sequences, spaces over what is left.
std::string draw_sequence(const LineState& state, const std::string& line) {
  if (state.abilities.escapes) return "\r" + line + "\x1b[K";
  const std::size_t shown = code_point_count(state.shown);
  const std::size_t drawn = code_point_count(line);
  return "\r" + line + std::string(shown > drawn ? shown - drawn : 0, ' ');
}

void show_activity(LineState& state, const Activity& activity) {
  if (activity.stage.empty()) {
    // The line goes before the program writes anything of its own.
    if (!state.shown.empty()) write_to_terminal(erase_sequence(state));
    const TerminalAbilities abilities = state.abilities;
    state = LineState{};
    state.abilities = abilities;
    return;
  }
  const Clock::time_point now = Clock::now();
  const bool new_stage = activity.stage != state.stage ||
                         activity.resumed_at != state.resumed_at ||
                         activity.resuming != state.resuming;
  if (new_stage) {
    state.stage = activity.stage;
    state.resumed_at = activity.resumed_at;
    state.resuming = activity.resuming;
    state.stage_start = now;
  }
  // A new stage and the last bytes of a stage are always shown, so quick
  // stages still appear and a finished transfer reads 100%.
  const bool finished = activity.total && activity.done >= *activity.total;
  if (!new_stage && !finished && now - state.last_draw < REDRAW_INTERVAL) return;
  const double elapsed = std::chrono::duration<double>(now - state.stage_start).count();
  const std::string line =
      format_progress_line(activity, elapsed, terminal_width(), !state.abilities.utf8);
  state.last_draw = now;
  if (line == state.shown) return;
  write_to_terminal(draw_sequence(state, line));
  state.shown = line;
}

}  // namespace

std::string format_progress_line(const Activity& activity, double elapsed_seconds,
                                 std::size_t width, bool ascii) {
  std::string line = escape_control_characters(activity.stage);
  if (ascii) line = ascii_only(line);
  const std::uint64_t done = activity.done;
  const double done_bytes = static_cast<double>(done);
  if (activity.resuming) {
    line += " resuming at " + format_mb(done_bytes, 1);
    if (activity.total) line += " / " + format_mb(static_cast<double>(*activity.total), 1);
    line += " MB";
  } else if (activity.total) {
    const std::uint64_t total = *activity.total;
    const double total_bytes = static_cast<double>(total);
    const std::uint64_t percent =
        done >= total ? 100 : static_cast<std::uint64_t>(done_bytes * 100.0 / total_bytes);
    line += " " + format_mb(done_bytes, 1) + " / " + format_mb(total_bytes, 1) + " MB  " +
            std::to_string(percent) + "%";
    // A resumed transfer's speed is that of the bytes since it went on.
    const std::uint64_t start = std::min(activity.resumed_at.value_or(0), done);
    if (elapsed_seconds > 0 && done > start) {
      const double rate = static_cast<double>(done - start) / elapsed_seconds;
      line += "  " + format_mb(rate, 1) + " MB/s";
      if (done < total) {
        // Beyond a few days the figure says nothing but "stalled".
        const double left = std::ceil((total_bytes - done_bytes) / rate);
        if (left < MAX_TIME_LEFT)
          line += "  " + format_duration(static_cast<std::uint64_t>(left)) + " left";
      }
    }
  } else if (done > 0) {
    line += " " + format_mb(done_bytes, 1) + " MB";
  }
  if (!activity.resuming && activity.resumed_at) {
    line += *activity.resumed_at == 0
                ? std::string("  started over")
                : "  resumed at " + format_mb(static_cast<double>(*activity.resumed_at), 1) + " MB";
  }
  return width <= RIGHT_MARGIN ? std::string() : cut_code_points(line, width - RIGHT_MARGIN);
}

void install_progress_line() {
  if (isatty(STDERR_FILENO) != 1) return;
  set_activity_display([](const Activity& activity) { show_activity(line_state(), activity); });
  // Whatever path the run took, the terminal is left without a stale line.
  // The state is made first, so it is destroyed only after this handler ran.
  line_state().abilities = terminal_abilities();
  std::atexit([] { show_activity(line_state(), Activity{}); });
}

}  // namespace vorlen
