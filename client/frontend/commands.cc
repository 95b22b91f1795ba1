#include "frontend/commands.h"

#include <functional>
#include <map>

#include "core/errors.h"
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

int dispatch_command(const ParsedCommand& parsed) {
  const std::string base_url = base_url_of(parsed.server);
  using Handler = std::function<int()>;
  const std::map<std::string, Handler> handlers = {
      {"list", [&] { return print_archives(base_url); }},
      {"upload",
       [&] {
         const UploadFields fields = {
             {"name", parsed.name},
             {"bottle_name", parsed.bottle_name},
             {"description", parsed.description},
             {"tags", parsed.tags},
             {"arch", parsed.arch},
             {"runner", parsed.runner},
             {"windows_version", parsed.windows_version},
         };
         return upload_archive(base_url, parsed.file, fields);
       }},
      {"download", [&] { return download_archive(base_url, parsed.archive_id, parsed.output); }},
      {"install",
       [&] { return install_archive(base_url, parsed.bottle, parsed.bottles_dir, parsed.replace); }},
      {"scan-local", [&] { return scan_local_bottles(parsed.bottles_dir, parsed.json); }},
      {"wizard-upload", [&] { return wizard_upload(base_url, parsed.bottles_dir); }},
      {"wizard-install",
       [&] { return wizard_install(base_url, parsed.bottles_dir, parsed.replace); }},
  };
  auto found = handlers.find(parsed.command);
  if (found == handlers.end()) throw Failure("unknown command '" + parsed.command + "'");
  return found->second();
}

}  // namespace vorlen
