// Test-only: the switch that makes copy_file_range or sendfile fail as a
// refusing system would, and a scope in which it does.
#pragma once

namespace vorlen {

// The two kernel-side ways of copying a file's data.
enum class KernelCopy { copy_file_range, sendfile };

// Makes `call` fail with `errnum` without reaching the kernel, as a system
// that refuses it would; 0 lets it through again.
void refuse_kernel_copy_for_testing(KernelCopy call, int errnum);

}  // namespace vorlen

namespace vorlen::testing {

// Refuses `call` with `errnum` until the scope ends.
class RefusedKernelCopy {
 public:
  RefusedKernelCopy(KernelCopy call, int errnum) : call_(call) {
    refuse_kernel_copy_for_testing(call, errnum);
  }
  ~RefusedKernelCopy() { refuse_kernel_copy_for_testing(call_, 0); }
  RefusedKernelCopy(const RefusedKernelCopy&) = delete;
  RefusedKernelCopy& operator=(const RefusedKernelCopy&) = delete;

 private:
  KernelCopy call_;
};

}  // namespace vorlen::testing
