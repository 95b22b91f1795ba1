// Feeds arbitrary bytes as the user's settings file to load_config, with
// HOME pointing at a scratch directory so the real settings are never read.
#include <cstdlib>

#include "core/errors.h"
#include "fuzz_input_file.h"
#include "settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("HOME", vorlen::fuzzing::scratch_root().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorlen;
  fuzzing::write_input(CONF_FILE(), fuzzing::as_text(data, size));
  try {
    load_config();
  } catch (const Failure&) {
    // A malformed file is reported; anything else escaping is a finding.
  }
  return 0;
}
