// For tests: HOME pointed at a fresh directory, so that no test reads or
// writes the real settings file.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/scoped_temp.h"

namespace vorlen {

// Sets HOME to a new private directory for its lifetime, then restores HOME.
class FreshHome {
 public:
  explicit FreshHome(const std::string& prefix) : dir_(prefix) {
    if (const char* home = std::getenv("HOME")) saved_ = home;
    setenv("HOME", dir_.path().c_str(), 1);
  }
  ~FreshHome() noexcept {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  FreshHome(const FreshHome&) = delete;
  FreshHome& operator=(const FreshHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> saved_;
};

}  // namespace vorlen
