/*
 * Joins a fixed relative path onto what home_dir() returns at each call.
 */
#include "core/defaults.h"

#include "core/paths.h"

namespace vorlen {

std::filesystem::path DEFAULT_BOTTLES_DIR() {
  return home_dir() / ".var/app/com.usebottles.bottles/data/bottles/bottles";
}

}  // namespace vorlen
