// The one place where failures become messages and exit statuses.
#pragma once

#include <functional>

namespace vorlen {

// Runs `body` and returns its status. Every failure it raises, out of
// memory included, becomes one line on standard error and status 1; an
// interrupt is status 1 with no line. Never throws: a failure while
// reporting a failure leaves a fixed line written straight to the
// descriptor, and status 1.
int guarded_status_of(const std::function<int()>& body) noexcept;

}  // namespace vorlen
