#include "core/scoped_temp.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/errors.h"
#include "core/paths.h"

namespace vorlen {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (system_temp_dir() / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw_path_error("cannot create temporary directory", pattern, errno);
  path_ = pattern;
  removal_.arm(path_);
}

TempFile::~TempFile() noexcept {
  if (!kept_) unlink(path_.c_str());
}

}  // namespace vorlen
