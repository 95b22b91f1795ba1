/*
 * Words failures on paths: throw_path_error hands ENOENT to missing_path_error and any other
 * number, as errno_text, to throw_path_failure, which throws a plain Failure.
 */
#include "core/errors.h"

#include <cerrno>
#include <cstring>

#include "core/paths.h"

namespace vorlen {

std::string errno_text(int errnum) {
  return "[Errno " + std::to_string(errnum) + "] " + std::strerror(errnum);
}

NotFoundError missing_path_error(const std::filesystem::path& path) {
  return NotFoundError(errno_text(ENOENT) + ": '" + display_path(path) + "'");
}

void throw_path_error(const std::string& what, const std::filesystem::path& path, int errnum) {
  // `what` is dropped here: a missing path reads the same whichever operation met it.
  if (errnum == ENOENT) throw missing_path_error(path);
  throw_path_failure(what, path, errno_text(errnum));
}

void throw_path_failure(const std::string& what, const std::filesystem::path& path,
                        const std::string& reason) {
  throw Failure(what + " '" + display_path(path) + "': " + reason);
}

}  // namespace vorlen
