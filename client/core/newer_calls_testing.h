// Test-only: the switch that makes one of the newer calls fail as a
// refusing system would, and a scope in which it does.
#pragma once

#include <cerrno>

#include "core/newer_calls.h"

namespace vorlen {

// The two calls, for the switch below.
enum class NewerCall { openat2, renameat2 };

// Makes `call` fail with `errnum` without reaching the kernel, as a system
// that refuses it would; 0 lets it through again.
void refuse_call_for_testing(NewerCall call, int errnum);

}  // namespace vorlen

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
