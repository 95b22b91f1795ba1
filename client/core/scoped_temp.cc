#include "core/scoped_temp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/errors.h"
#include "core/leftovers.h"
#include "core/paths.h"

namespace vorlen {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) : TempDir(system_temp_dir(), prefix) {}

TempDir::TempDir(const fs::path& parent, const std::string& prefix) {
  const std::string pattern = (parent / (prefix + "XXXXXX")).string();
  // Another run's cleanup may take a directory in the moment between its
  // creation and its mark; then it is gone, and another name is tried.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = pattern;
    if (mkdtemp(name.data()) == nullptr)
      throw_path_error("cannot create temporary directory", pattern, errno);
    in_use_.reset(open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (in_use_.get() < 0) {
      if (errno == ENOENT) continue;
      throw_path_error("cannot open temporary directory", name, errno);
    }
    if (!mark_in_use(in_use_.get(), name)) continue;
    path_ = name;
    removal_.arm(path_);
    return;
  }
  throw Failure("cannot create temporary directory '" + pattern + "': taken away again and again");
}

TempFile::~TempFile() noexcept {
  if (!kept_) unlink(path_.c_str());
}

}  // namespace vorlen
