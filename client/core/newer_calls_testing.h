// For tests: a scope in which one of the newer calls is refused.
#pragma once

#include <cerrno>

#include "core/newer_calls.h"

namespace vorlen::testing {

// Refuses `call` with `errnum` until the scope ends.
class RefusedCall {
 public:
  RefusedCall(NewerCall call, int errnum) : call_(call) { refuse_call_for_testing(call, errnum); }
  ~RefusedCall() { refuse_call_for_testing(call_, 0); }
  RefusedCall(const RefusedCall&) = delete;
  RefusedCall& operator=(const RefusedCall&) = delete;

 private:
  NewerCall call_;
};

// The answers a kernel or a container policy gives for a call it will not make.
inline constexpr int REFUSALS[] = {ENOSYS, EINVAL, EPERM, EACCES};

}  // namespace vorlen::testing
