/*
 * Builds the command table of the client: one global option, `--server`, and six commands, each
 * with its arguments and the runner from commands.cc that carries it out. An argument row points
 * at the `ParsedCommand` member its value goes to, and the runner later reads that same member, so
 * the two must agree. The table is built anew on each call and returned by value.
 */
#include "frontend/client_grammar.h"

#include "core/defaults.h"

namespace vorlen {

Grammar build_client_parser(const std::string& program) {
  // Three commands share this row, so their help text and default stay the same. The default is
  // stored as text, hence `native()`.
  const Argument bottles_dir{"--bottles-dir", &ParsedCommand::bottles_dir, "",
                             "Path to the local Bottles directory", false,
                             DEFAULT_BOTTLES_DIR().native()};
  Grammar grammar;
  grammar.program = program;
  grammar.description = "Minimal client for Drovane Server";
  grammar.options = {
      {"--server", &ParsedCommand::server, "", "Base server URL", false, DEFAULT_SERVER},
  };
  // Empty placeholders are derived from the names: `--bottle-name` shows `BOTTLE_NAME`, and the
  // positional `archive_id` shows its own name. Row order is the order in which help lists the
  // commands and arguments.
  grammar.commands = {
      {"list", "List uploaded bottle archives", "", {}, run_list},
      {"upload", "Upload a bottle archive", "",
       {
           {"file", &ParsedCommand::file, "", "Path to the archive file"},
           {"--name", &ParsedCommand::name, "", "Display name", true},
           {"--bottle-name", &ParsedCommand::bottle_name, "", "Bottle name"},
           {"--description", &ParsedCommand::description, "", "Description"},
           {"--tags", &ParsedCommand::tags, "", "Tags"},
           {"--arch", &ParsedCommand::arch, "", "Architecture"},
           {"--runner", &ParsedCommand::runner, "", "Runner"},
           {"--windows-version", &ParsedCommand::windows_version, "", "Windows version"},
       },
       run_upload},
      {"download", "Download an archive by id", "",
       {
           {"archive_id", &ParsedCommand::archive_id, "", "Archive id"},
           {"output", &ParsedCommand::output, "", "Output file or directory"},
       },
       run_download},
      {"install", "Install a bottle from the server by bottle name or archive name", "",
       {
           {"bottle", &ParsedCommand::bottle, "", "Bottle name or archive name to install"},
           bottles_dir,
           {"--replace", &ParsedCommand::replace, "", "Replace existing local bottle"},
       },
       run_install},
      {"scan-local", "List bottles installed on this computer", "",
       {
           bottles_dir,
           {"--json", &ParsedCommand::json, "", "Print results as JSON"},
       },
       run_scan_local},
      {"wizard-upload", "Choose a local bottle, create a backup, and upload it to the server", "",
       {bottles_dir},
       run_wizard_upload},
  };
  return grammar;
}

}  // namespace vorlen
