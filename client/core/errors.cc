#include "core/errors.h"

#include <cerrno>
#include <cstring>

namespace vorlen {

NotFoundError missing_path_error(const std::string& path) {
  return NotFoundError("[Errno " + std::to_string(ENOENT) + "] " + std::strerror(ENOENT) +
                       ": '" + path + "'");
}

void throw_path_error(const std::string& what, const std::string& path, int errnum) {
  if (errnum == ENOENT) throw missing_path_error(path);
  throw Failure(what + " '" + path + "': [Errno " + std::to_string(errnum) + "] " +
                std::strerror(errnum));
}

}  // namespace vorlen
