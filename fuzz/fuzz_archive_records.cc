// Feeds arbitrary bytes as the server's archive list: the checks a JSON
// answer goes through, the record builder, the rows of the archive table
// and the name an install would use.
#include <cstdlib>

#include "core/errors.h"
#include "core/text.h"
#include "fuzz_input_file.h"
#include "install/install.h"
#include "service/archive_record.h"
#include "service/archives.h"

namespace {

void check_record(const nlohmann::json& value) {
  using namespace vorlen;
  ArchiveRecord record;
  try {
    record = make_archive_record(value);
  } catch (const Failure&) {
    return;
  }
  try {
    // Names are cut and padded by code points; a cut must not split one.
    if (!is_valid_utf8(archive_table_row(record))) std::abort();
  } catch (const Failure&) {
  }
  for (const std::optional<std::string>& reference :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{"My Game"}}) {
    const std::string name = install_bottle_name(record, reference);
    if (name.empty()) std::abort();
    is_single_component(name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorlen;
  const std::string_view text = fuzzing::as_text(data, size);
  // The same gate as an answer from the server: UTF-8 first, then JSON.
  if (!is_valid_utf8(text)) return 0;
  const nlohmann::json records = nlohmann::json::parse(text, nullptr, false);
  if (records.is_discarded() || !records.is_array()) return 0;
  for (const nlohmann::json& record : records) {
    if (record.is_object()) check_record(record);
  }
  return 0;
}
