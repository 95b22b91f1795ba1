// Built-in defaults shared by both front-ends.
#pragma once

#include <cstddef>
#include <filesystem>

namespace vorlen {

// The server on this machine, plain HTTP on port 8080.
inline constexpr const char* DEFAULT_SERVER = "http://127.0.0.1:8080";

// The most one read of an archive body asks for.
inline constexpr std::size_t CHUNK_SIZE = 1048576;

// Where the Flatpak edition of Bottles keeps its bottles, below the home
// directory (read at call time, as HOME may differ per run).
std::filesystem::path DEFAULT_BOTTLES_DIR();

}  // namespace vorlen
