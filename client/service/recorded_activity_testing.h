// Test-only: records what the activity display is told while it lives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/activity.h"

namespace vorlen::testing {

// One report: the stage ("" for the end of the work), bytes done, total.
using ActivityReport = std::tuple<std::string, std::uint64_t, std::optional<std::uint64_t>>;

class RecordedActivity {
 public:
  RecordedActivity() {
    set_activity_display([this](const Activity& activity) {
      reports.emplace_back(std::string(activity.stage), activity.done, activity.total);
    });
  }
  ~RecordedActivity() { set_activity_display(nullptr); }
  RecordedActivity(const RecordedActivity&) = delete;
  RecordedActivity& operator=(const RecordedActivity&) = delete;

  std::vector<ActivityReport> reports;
};

// The report that tells the display the work is over.
inline const ActivityReport ACTIVITY_END{"", 0, std::nullopt};

}  // namespace vorlen::testing
