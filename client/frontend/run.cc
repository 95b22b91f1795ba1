#include "frontend/run.h"

#include <clocale>
#include <iostream>
#include <string>

#include "core/activity.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "frontend/failure_report.h"
#include "frontend/progress_line.h"

namespace vorlen {

std::vector<std::string> command_arguments(int argc, char** argv) {
  if (argc <= 0 || argv == nullptr) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

int run_guarded(const std::function<int()>& body) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  install_interrupt_handlers();
  install_progress_line();
  int status = 1;
  {
    CheckedStandardOutput output;
    status = guarded_status_of(body);
    // Like the standard tools, a result that never reached its file or pipe
    // is a failure, even when everything else went well.
    if (int error = output.finish(); error != 0) {
      status = guarded_status_of([&]() -> int {
        throw Failure("cannot write to standard output: " + errno_text(error));
      });
    }
  }
  if (interrupt_signal() != 0) {
    guarded_status_of([] {
      end_activity();
      return 0;
    });
    std::cerr.flush();
    end_by_interrupt_signal();
    return 128 + interrupt_signal();
  }
  return status;
}

}  // namespace vorlen
