/*
 * Builds the table that drives the command line: the global --server option and, for each command,
 * its name, help texts, arguments and the function that runs it. The settings are loaded first,
 * because their values become both defaults and help text. An argument is tied to its
 * ParsedCommand field by a pointer to member, so a new option needs a field there as well as an
 * entry here. main passes the finished grammar to parse_command_line and then to dispatch_command,
 * so parsing and running work from the same rows.
 */
#include "grammar.h"

#include "core/paths.h"
#include "settings.h"

namespace vorlen {

namespace {

// Goes into both grammar.program and the example lines. The help of archive_id spells the name out
// by itself, so a rename has to be made there too.
constexpr const char* PROGRAM = "vorlen-cli";

constexpr const char* DESCRIPTION =
    "Vorlen — command-line client for the Drovane Server.\n"
    "\n"
    "Manage backups of Wine prefixes (Bottles) hosted on a remote server.\n"
    "You can list, upload, download, and install bottle archives, or run the\n"
    "interactive wizard to pick a local bottle, pack it, and upload it in one step.";

// Appears in the example lines alone; the default that --server really uses comes from the
// settings.
constexpr const char* EXAMPLE_SERVER = "http://192.168.1.10:8080";

// Both building blocks end in a space, so a command name can follow directly: prefix + "list\n"
// gives "  vorlen-cli list". The commands and options in the examples are plain text, not taken
// from the table below, so renaming one there means changing it here as well.
std::string epilog() {
  const std::string prefix = std::string("  ") + PROGRAM + " ";
  const std::string server = std::string("--server ") + EXAMPLE_SERVER + " ";
  // The second operand is a std::string, which makes the whole chain string concatenation; two
  // literals joined by + would not compile.
  return "examples:\n" +
         prefix + "list\n" +
         prefix + server + "list\n" +
         prefix + server + "wizard-upload\n" +
         prefix + "upload MyGame.tar.gz --name 'My Game' --tags 'gog,rpg'\n" +
         prefix + "download 3 ~/Downloads/\n" +
         prefix + "install 'My Game' --replace\n" +
         prefix + "scan-local --json\n" +
         prefix + "wizard-install";
}

}  // namespace

// main calls this before it parses the arguments, so a first run creates the settings file, and a
// malformed file ends the run with a Failure, whichever command was asked for.
Grammar build_parser() {
  const Config config = load_config();
  const std::string settings_path = display_path(CONF_FILE());

  // The configured value is used twice, in the help text and as the last member, the default. A
  // "server =" line with nothing after it reaches this point as an empty string, because
  // load_config keeps empty values.
  const Argument server{"--server", &ParsedCommand::server, "URL",
                        "Base URL of the Drovane Server (default: " + config.server +
                            "; override via " + settings_path + ")",
                        false, config.server};
  // Built once and copied into the four rows that work on local bottles, so their default and help
  // stay the same. The help shows the path through display_path, while the default is the text
  // from the settings as it stands: "~/b" is not expanded here.
  const Argument bottles_dir{"--bottles-dir", &ParsedCommand::bottles_dir, "DIR",
                             "Local Bottles data directory (default: " +
                                 display_path(config.bottles_dir) + "; override via " +
                                 settings_path + ")",
                             false, config.bottles_dir};

  Grammar grammar;
  grammar.program = PROGRAM;
  grammar.description = DESCRIPTION;
  grammar.epilog = epilog();
  grammar.options = {server};
  // Row order matters: grammar_test compares these rows by index with those of build_client_parser
  // and expects wizard-install to be last. Names with leading dashes are options, the others
  // positional. --replace and --json have an empty placeholder because they are switches without a
  // value. --replace is written out twice, with the same field but different help, since the
  // wizard would otherwise ask before replacing.
  grammar.commands = {
      {"list", "List all archives stored on the server",
       "Fetch and display every bottle archive available on the server, including\n"
       "name, source bottle, architecture, runner, and compressed size.",
       {},
       run_list},
      {"upload", "Upload a pre-existing archive file to the server",
       "Upload a .tar.gz bottle archive that you already created manually.\n"
       "Use 'wizard-upload' instead to let the tool create the archive for you.",
       {
           {"file", &ParsedCommand::file, "file", "Path to the .tar.gz archive file to upload"},
           {"--name", &ParsedCommand::name, "TEXT",
            "Human-readable display name for the archive (required)", true},
           {"--bottle-name", &ParsedCommand::bottle_name, "TEXT",
            "Internal Bottles directory name (defaults to --name)"},
           {"--description", &ParsedCommand::description, "TEXT",
            "Free-text description shown in the catalogue"},
           {"--tags", &ParsedCommand::tags, "TAG[,TAG…]",
            "Comma-separated list of tags, e.g. 'gog,rpg,win32'"},
           {"--arch", &ParsedCommand::arch, "ARCH",
            "Windows architecture target, e.g. 'win32' or 'win64'"},
           {"--runner", &ParsedCommand::runner, "NAME",
            "Wine/Proton runner used by the bottle, e.g. 'soda-9.0-1'"},
           {"--windows-version", &ParsedCommand::windows_version, "VERSION",
            "Emulated Windows version, e.g. 'win10'"},
       },
       run_upload},
      {"download", "Download a raw archive file from the server",
       "Download the compressed .tar.gz archive for a specific archive ID.\n"
       "Pass the numeric ID shown by 'list'.",
       {
           {"archive_id", &ParsedCommand::archive_id, "ID",
            "Numeric archive ID (see: vorlen-cli list)"},
           {"output", &ParsedCommand::output, "DEST",
            "Destination: a file path or an existing directory"},
       },
       run_download},
      {"install", "Download and install a bottle directly into the local Bottles data directory",
       "Fetch the archive that matches BOTTLE (matched against archive name or source\n"
       "bottle name) and extract it into the local Bottles directory so it appears\n"
       "immediately in the Bottles app.",
       {
           {"bottle", &ParsedCommand::bottle, "BOTTLE",
            "Archive name or bottle name to search for on the server"},
           bottles_dir,
           {"--replace", &ParsedCommand::replace, "",
            "Overwrite the local bottle if a directory with the same name already exists"},
       },
       run_install},
      {"scan-local", "List all Wine prefixes (bottles) found on this computer",
       "Scan the local Bottles data directory and print every bottle found,\n"
       "including its architecture, runner, environment type, and Windows version.",
       {
           bottles_dir,
           {"--json", &ParsedCommand::json, "",
            "Output the results as a JSON array instead of a table"},
       },
       run_scan_local},
      {"wizard-upload",
       "Interactive wizard: pick a local bottle, pack it, and upload it to the server",
       "Guided upload flow:\n"
       "  1. Scan the local Bottles directory and show a numbered list.\n"
       "  2. Prompt you to select a bottle.\n"
       "  3. Ask for archive name, description, and tags (pre-filled with sensible defaults).\n"
       "  4. Create a compressed .tar.gz backup in a temporary directory.\n"
       "  5. Upload the archive to the server and report the assigned ID.\n"
       "\n"
       "The temporary archive file is deleted automatically after upload.",
       {bottles_dir},
       run_wizard_upload},
      {"wizard-install", "Interactive wizard: pick a remote archive and install it locally",
       "Guided install flow:\n"
       "  1. Fetch all archives available on the server and show a numbered list.\n"
       "  2. Prompt you to select one.\n"
       "  3. Download, extract, and install the bottle into the local Bottles directory.\n"
       "  4. If the bottle already exists, ask whether to replace it (or use --replace).\n"
       "\n"
       "The downloaded archive is removed automatically after extraction.",
       {
           bottles_dir,
           {"--replace", &ParsedCommand::replace, "",
            "Overwrite the local bottle without prompting if it already exists"},
       },
       run_wizard_install},
  };
  return grammar;
}

}  // namespace vorlen
