/*
 * Words two archive failures: the unreadable one is thrown here, the changed one is returned as
 * text.
 */
#include "core/archive_failures.h"

#include "core/errors.h"

namespace vorlen {

void throw_unreadable_archive(const std::string& name, std::string_view detail) {
  throw Failure("cannot read archive '" + name + "': " + std::string(detail));
}

std::string changed_text(const std::string& name) {
  return "archive changed while it was extracted: '" + name + "'";
}

}  // namespace vorlen
