// Owners of temporary files and directories: whatever they hold is gone
// when their scope ends, on success and on failure alike. (FileHandle owns
// a descriptor, TreeGuard a tree that a finished step may keep.)
#pragma once

#include <filesystem>
#include <string>

#include "core/file_handle.h"
#include "core/file_tree.h"

namespace vorlen {

// A new private directory (mode 0700) in `parent` (by default the system
// temporary directory), named `prefix` plus a unique suffix; removed with
// its contents at scope end. Marked in use while it exists, so that once a killed process left
// it behind, remove_unused can tell it from one still in use.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  TempDir(const std::filesystem::path& parent, const std::string& prefix);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  FileHandle in_use_;  // closed after the removal, so the mark outlives the tree
  TreeGuard removal_;
};

// Unlinks the file at `path` at scope end unless keep() was called. The file
// itself is created by whoever writes it; a file already gone is no error.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFile() noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace vorlen
