#include "core/interrupt.h"

#include <csignal>

#include "core/errors.h"

namespace vorlen {

namespace {

volatile std::sig_atomic_t received_signal = 0;

extern "C" void record_signal(int signal_number) {
  if (received_signal == 0) received_signal = signal_number;
}

}  // namespace

void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

int interrupt_signal() { return received_signal; }

void throw_if_interrupted() {
  if (received_signal != 0) throw Interrupted(received_signal);
}

}  // namespace vorlen
