// SIGINT, SIGTERM and SIGHUP only set a flag; long loops check it and
// unwind, so every scoped owner cleans up before the process exits.
#pragma once

namespace vorlen {

// Installs the flag-setting handler for SIGINT, SIGTERM and SIGHUP. Blocking
// reads are not restarted after a signal, so prompts notice it too.
void install_interrupt_handlers();

// The signal that arrived, or 0.
int interrupt_signal();

// Throws Interrupted when a signal has arrived.
void throw_if_interrupted();

// Waits until `fd` can be read without blocking (data or end of input);
// throws Interrupted when a signal arrives first, even just before the wait.
void wait_until_readable(int fd);

}  // namespace vorlen
