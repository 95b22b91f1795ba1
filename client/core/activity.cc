/*
 * Hands progress reports to one process-wide display, called directly on the reporting thread with
 * no lock; while the display is empty, a report does nothing.
 */
#include "core/activity.h"

#include <utility>

namespace vorlen {

namespace {

ActivityDisplay& current_display() {
  static ActivityDisplay display;
  return display;
}

}  // namespace

void set_activity_display(ActivityDisplay display) { current_display() = std::move(display); }

void report_activity(std::string_view stage, std::uint64_t done, std::optional<std::uint64_t> total) {
  if (const ActivityDisplay& display = current_display())
    display(Activity{stage, done, total, std::nullopt, false});
}

void report_activity(const Activity& activity) {
  if (const ActivityDisplay& display = current_display()) display(activity);
}

void end_activity() {
  if (const ActivityDisplay& display = current_display()) display(Activity{});
}

ActivityScope::~ActivityScope() noexcept {
  // The destructor is noexcept, so an exception escaping from the display would terminate the
  // program; it is dropped instead.
  try {
    end_activity();
  } catch (...) {
  }
}

}  // namespace vorlen
