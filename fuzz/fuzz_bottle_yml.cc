// Feeds arbitrary bytes as a bottle's "bottle.yml" to the line scan.
#include <cstdlib>

#include "core/errors.h"
#include "core/text.h"
#include "fuzz_input_file.h"
#include "local/bottle_yml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorlen;
  const std::filesystem::path file = fuzzing::scratch_root() / "bottle.yml";
  fuzzing::write_input(file, fuzzing::as_text(data, size));
  try {
    for (const auto& [key, value] : parse_bottle_yml(file)) {
      // The values end up in tables cut by code points: they must be UTF-8.
      if (!is_valid_utf8(key) || !is_valid_utf8(value)) std::abort();
    }
  } catch (const Failure&) {
  }
  return 0;
}
