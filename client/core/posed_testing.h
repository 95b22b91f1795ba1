// Test-only: the scope through which a test poses a value behind a
// switch of a `*_testing.h` header, restoring the default when it ends.
#pragma once

namespace vorlen::testing {

// Calls `set(value)` now and `set(Value{})`, the default, at scope end.
template <typename Value, void (*set)(Value)>
class Posed {
 public:
  explicit Posed(Value value) { set(value); }
  ~Posed() { set(Value{}); }
  Posed(const Posed&) = delete;
  Posed& operator=(const Posed&) = delete;
};

}  // namespace vorlen::testing
