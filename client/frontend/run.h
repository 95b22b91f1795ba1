// The frame of each program's run: the process set up for the commands
// (locale, signals, checked standard output) and ended by a pending signal.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vorlen {

// The arguments after the program's own name; none when the system passed
// not even a program name (argc 0).
std::vector<std::string> command_arguments(int argc, char** argv);

// Prepares the process (UTF-8 locale for archive names, signal flag,
// checked standard output), runs `body` and returns its status. Every
// failure it raises becomes one line on standard error and status 1
// (guarded_status_of), and so does a failed write to standard output. After
// an interrupt the process ends by the signal itself, once all is cleaned up
// and flushed.
int run_guarded(const std::function<int()>& body);

}  // namespace vorlen
