/*
 * Connects parsed values to the operations behind the command words. Each runner picks the members
 * its operation needs and passes on the returned status; those that talk to a server first clean
 * its URL with `base_url_of`.
 */
#include "frontend/commands.h"

#include "install/install.h"
#include "local/scan.h"
#include "service/archives.h"
#include "service/download.h"
#include "service/upload.h"
#include "wizards/wizard_install.h"
#include "wizards/wizard_upload.h"

namespace vorlen {

std::string base_url_of(const std::string& server) {
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

int run_list(const ParsedCommand& parsed) { return print_archives(base_url_of(parsed.server)); }

int run_upload(const ParsedCommand& parsed) {
  // Options that were not given are still in the list, with empty text.
  const UploadFields fields = {
      {"name", parsed.name},
      {"bottle_name", parsed.bottle_name},
      {"description", parsed.description},
      {"tags", parsed.tags},
      {"arch", parsed.arch},
      {"runner", parsed.runner},
      {"windows_version", parsed.windows_version},
  };
  return upload_archive(base_url_of(parsed.server), parsed.file, fields);
}

int run_download(const ParsedCommand& parsed) {
  return download_archive(base_url_of(parsed.server), parsed.archive_id, parsed.output);
}

int run_install(const ParsedCommand& parsed) {
  return install_archive(base_url_of(parsed.server), parsed.bottle, parsed.bottles_dir,
                         parsed.replace);
}

// Takes no server, as it reads only the local directory.
int run_scan_local(const ParsedCommand& parsed) {
  return scan_local_bottles(parsed.bottles_dir, parsed.json);
}

int run_wizard_upload(const ParsedCommand& parsed) {
  return wizard_upload(base_url_of(parsed.server), parsed.bottles_dir);
}

int run_wizard_install(const ParsedCommand& parsed) {
  return wizard_install(base_url_of(parsed.server), parsed.bottles_dir, parsed.replace);
}

}  // namespace vorlen
