// Feeds arbitrary bytes as a Content-Disposition or Content-Type value: the
// parameter reader, then the rule that turns the offered name into a file
// name inside the download directory.
#include <cstdlib>

#include "core/text.h"
#include "fuzz_input_file.h"
#include "service/download.h"
#include "service/header_params.h"

namespace {

// The destination's path, whether download_destination returns the path
// itself or a record holding it.
[[maybe_unused]] const std::filesystem::path& path_of(const std::filesystem::path& path) {
  return path;
}
template <typename Destination>
const std::filesystem::path& path_of(const Destination& destination) {
  return destination.path;
}

// A server-offered name may only ever pick a new entry of `directory`.
void check_destination(const std::filesystem::path& directory, const vorlen::HttpHead& head) {
  const std::filesystem::path destination =
      path_of(vorlen::download_destination(directory, head, 7));
  const std::string name = destination.filename().string();
  if (destination.parent_path() != directory || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorlen;
  const std::string value(fuzzing::as_text(data, size));
  for (const char* name : {"filename", "name"}) {
    if (std::optional<std::string> param = header_param(value, name)) {
      if (!is_valid_utf8(*param)) std::abort();
    }
  }
  const std::filesystem::path& directory = fuzzing::scratch_root();
  check_destination(directory, HttpHead{200, "OK", {{"Content-Disposition", value}}});
  check_destination(directory, HttpHead{200, "OK", {{"Content-Type", value}}});
  return 0;
}
