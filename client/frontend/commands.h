// The parsed command line shared by both front-ends, and the dispatch of a
// command word to its operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vorlen {

// One parsed command line. Options that were not given hold empty text.
struct ParsedCommand {
  std::string server;  // as given or defaulted; trailing "/" not yet removed
  std::string command;
  std::filesystem::path file;
  std::string name;
  std::string bottle_name;
  std::string description;
  std::string tags;
  std::string arch;
  std::string runner;
  std::string windows_version;
  std::int64_t archive_id = 0;
  std::filesystem::path output;
  std::string bottle;
  std::filesystem::path bottles_dir;
  bool replace = false;
  bool json = false;
};

// `server` with every trailing "/" removed.
std::string base_url_of(const std::string& server);

// Runs the operation of `parsed.command` and returns its exit status.
// Failures are raised to the caller.
int dispatch_command(const ParsedCommand& parsed);

}  // namespace vorlen
