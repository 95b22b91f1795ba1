// The per-user settings file that gives `vorlen-cli` the defaults of
// --server and --bottles-dir.
#pragma once

#include <filesystem>
#include <string>

namespace vorlen {

// The two defaults, white space trimmed from both ends.
struct Config {
  std::string server;
  std::string bottles_dir;
};

// The settings file: ".vorlen.conf" in the home directory.
std::filesystem::path CONF_FILE();

// Reads CONF_FILE, or creates it with the built-in defaults (noting that on
// standard error) when nothing is there yet. Raises a Failure when the file
// cannot be created or is malformed; one that cannot be opened reads as empty.
Config load_config();

}  // namespace vorlen
