// Shared by the fuzz targets: a private scratch directory per process and a
// way to hand an input to code that only reads files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "core/scoped_temp.h"

namespace vorlen::fuzzing {

// The process's own scratch directory; removed at normal exit.
inline const std::filesystem::path& scratch_root() {
  static const TempDir root("vorlen-fuzz-");
  return root.path();
}

// Replaces the file at `path` with exactly `bytes`.
inline void write_input(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::abort();  // a harness fault, not a finding in the code under test
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vorlen::fuzzing
