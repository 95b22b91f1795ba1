// Feeds arbitrary bytes as the server's archive list: the record reader
// (checked against the records a whole JSON tree gives), the rows of the
// archive table and the name an install would use.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/text.h"
#include "fuzz_input_file.h"
#include "install/install.h"
#include "service/archive_record.h"
#include "service/archives.h"
#include "service/record_reader.h"

namespace {

void check_record(const vorlen::ArchiveRecord& record) {
  using namespace vorlen;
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

bool same_record(const vorlen::ArchiveRecord& a, const vorlen::ArchiveRecord& b) {
  // An object inside an array or object `size_bytes` keeps its members in
  // the order sent, where a tree sorts them: the texts are not compared.
  return a.id == b.id && a.name == b.name && a.bottle_name == b.bottle_name && a.arch == b.arch &&
         a.runner == b.runner && a.size_bytes == b.size_bytes &&
         a.size_bytes_text.empty() == b.size_bytes_text.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorlen;
  const std::string_view text = fuzzing::as_text(data, size);
  std::vector<ArchiveRecord> read;
  std::string read_failure;
  try {
    read_archive_records(text, [&](ArchiveRecord&& record) {
      check_record(record);
      read.push_back(std::move(record));
    });
  } catch (const Failure& failure) {
    read_failure = failure.what();
  }
  // The same answer through a whole tree: the same records, or a failure.
  const nlohmann::json records = is_valid_utf8(text)
                                     ? nlohmann::json::parse(text, nullptr, false)
                                     : nlohmann::json(nlohmann::json::value_t::discarded);
  if (records.is_discarded() || !records.is_array()) {
    if (read_failure.empty()) std::abort();
    return 0;
  }
  std::vector<ArchiveRecord> expected;
  std::string expected_failure;
  try {
    for (const nlohmann::json& record : records) expected.push_back(make_archive_record(record));
  } catch (const Failure& failure) {
    expected_failure = failure.what();
  }
  // Nesting beyond the reader's limit is the one failure a tree may not see.
  if (read_failure.find("nests deeper") != std::string::npos) return 0;
  if (read_failure != expected_failure) std::abort();
  if (read_failure.empty()) {
    if (read.size() != expected.size()) std::abort();
    for (std::size_t i = 0; i < read.size(); ++i) {
      if (!same_record(read[i], expected[i])) std::abort();
    }
  }
  return 0;
}
