// The one place where failures become messages and exit statuses.
#pragma once

#include <functional>

namespace vorlen {

// Prepares the process (UTF-8 locale for archive names, signal flag,
// HTTP library), runs `body` and returns its status; every failure it raises
// becomes one line on standard error and status 1, an interrupt 128 + signal.
int run_guarded(const std::function<int()>& body);

}  // namespace vorlen
