// Progress reports of long operations, for an optional observer.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vorlen {

// Receives a message and a fraction from 0.0 to 1.0, or no fraction when the
// progress cannot be measured.
using ProgressCallback =
    std::function<void(const std::string& message, std::optional<double> fraction)>;

// Calls `observer` when one was given; does nothing otherwise.
inline void notify_progress(const ProgressCallback& observer, const std::string& message,
                            std::optional<double> fraction = std::nullopt) {
  if (observer) observer(message, fraction);
}

}  // namespace vorlen
