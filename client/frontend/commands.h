// The parsed command line shared by both front-ends, and the operation
// behind each command word.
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

// The runners of the command rows: each calls its operation with the
// parsed values and returns the exit status; failures are raised.

// `list`: prints the archive table.
int run_list(const ParsedCommand& parsed);

// `upload`: sends the file with the metadata options as form fields.
int run_upload(const ParsedCommand& parsed);

// `download`: saves one archive to a file or directory.
int run_download(const ParsedCommand& parsed);

// `install`: finds an archive by name and installs it as a bottle.
int run_install(const ParsedCommand& parsed);

// `scan-local`: prints the local bottles as a table or JSON.
int run_scan_local(const ParsedCommand& parsed);

// `wizard-upload`: picks, packs and uploads a local bottle.
int run_wizard_upload(const ParsedCommand& parsed);

// `wizard-install`: picks an archive from the server and installs it.
int run_wizard_install(const ParsedCommand& parsed);

}  // namespace vorlen
