// SIGINT, SIGTERM and SIGHUP only set a flag; long loops check it and
// unwind, so every scoped owner cleans up; then the process ends by that
// same signal, so a calling shell sees the interrupt. A second signal ends
// the process at once, cleanup or not.
#pragma once

#include <chrono>
#include <csignal>

namespace vorlen {

// Installs the flag-setting handler for SIGINT, SIGTERM and SIGHUP, each
// good for one signal (the default action is back once it has run). Blocking
// reads are not restarted after a signal, so prompts notice it too.
void install_interrupt_handlers();

// The signal that arrived, or 0.
int interrupt_signal();

// When a signal has arrived, restores its default action and raises it
// again, ending the process by it; returns only when no signal came (or the
// signal could not end the process).
void end_by_interrupt_signal();

// Throws Interrupted when a signal has arrived.
void throw_if_interrupted();

// Waits until `fd` can be read without blocking (data or end of input);
// throws Interrupted when a signal arrives first, even just before the wait.
void wait_until_readable(int fd);

// Sleeps for `duration`; throws Interrupted as soon as a signal arrives,
// even just before the sleep.
void sleep_unless_interrupted(std::chrono::milliseconds duration);

}  // namespace vorlen
