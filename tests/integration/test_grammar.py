"""The command lines of `vorlen-cli` and `client`: help texts at every level,
usage errors (status 2, nothing on standard output, no request sent), and the
option forms the parser accepts."""

import ipaddress
import os
import re
import subprocess
import urllib.parse

import pytest

from conftest import program_path, write_settings
from scripted_server import Reply

DESCRIPTION = (
    "Vorlen \u2014 command-line client for the Drovane Server.\n"
    "\n"
    "Manage backups of Wine prefixes (Bottles) hosted on a remote server.\n"
    "You can list, upload, download, and install bottle archives, or run the\n"
    "interactive wizard to pick a local bottle, pack it, and upload it in one step.\n")

# (command, one-line help, description)
COMMANDS = [
    ("list", "List all archives stored on the server",
     "Fetch and display every bottle archive available on the server, including\n"
     "name, source bottle, architecture, runner, and compressed size.\n"),
    ("upload", "Upload a pre-existing archive file to the server",
     "Upload a .tar.gz bottle archive that you already created manually.\n"
     "Use 'wizard-upload' instead to let the tool create the archive for you.\n"),
    ("download", "Download a raw archive file from the server",
     "Download the compressed .tar.gz archive for a specific archive ID.\n"
     "Pass the numeric ID shown by 'list'.\n"),
    ("install", "Download and install a bottle directly into the local Bottles data directory",
     "Fetch the archive that matches BOTTLE (matched against archive name or source\n"
     "bottle name) and extract it into the local Bottles directory so it appears\n"
     "immediately in the Bottles app.\n"),
    ("scan-local", "List all Wine prefixes (bottles) found on this computer",
     "Scan the local Bottles data directory and print every bottle found,\n"
     "including its architecture, runner, environment type, and Windows version.\n"),
    ("wizard-upload",
     "Interactive wizard: pick a local bottle, pack it, and upload it to the server",
     "Guided upload flow:\n"
     "  1. Scan the local Bottles directory and show a numbered list.\n"
     "  2. Prompt you to select a bottle.\n"
     "  3. Ask for archive name, description, and tags (pre-filled with sensible defaults).\n"
     "  4. Create a compressed .tar.gz backup in a temporary directory.\n"
     "  5. Upload the archive to the server and report the assigned ID.\n"
     "\n"
     "The temporary archive file is deleted automatically after upload.\n"),
    ("wizard-install", "Interactive wizard: pick a remote archive and install it locally",
     "Guided install flow:\n"
     "  1. Fetch all archives available on the server and show a numbered list.\n"
     "  2. Prompt you to select one.\n"
     "  3. Download, extract, and install the bottle into the local Bottles directory.\n"
     "  4. If the bottle already exists, ask whether to replace it (or use --replace).\n"
     "\n"
     "The downloaded archive is removed automatically after extraction.\n"),
]

BOTTLES_DIR_HELP = ("Local Bottles data directory (default: {bottles_dir}; "
                    "override via {conf})")

# command: [(invocation as shown, help)], positionals first
ARGUMENTS = {
    "list": [],
    "upload": [
        ("file", "Path to the .tar.gz archive file to upload"),
        ("--name TEXT", "Human-readable display name for the archive (required)"),
        ("--bottle-name TEXT", "Internal Bottles directory name (defaults to --name)"),
        ("--description TEXT", "Free-text description shown in the catalogue"),
        ("--tags TAG[,TAG\u2026]", "Comma-separated list of tags, e.g. 'gog,rpg,win32'"),
        ("--arch ARCH", "Windows architecture target, e.g. 'win32' or 'win64'"),
        ("--runner NAME", "Wine/Proton runner used by the bottle, e.g. 'soda-9.0-1'"),
        ("--windows-version VERSION", "Emulated Windows version, e.g. 'win10'"),
    ],
    "download": [
        ("ID", "Numeric archive ID (see: vorlen-cli list)"),
        ("DEST", "Destination: a file path or an existing directory"),
    ],
    "install": [
        ("BOTTLE", "Archive name or bottle name to search for on the server"),
        ("--bottles-dir DIR", BOTTLES_DIR_HELP),
        ("--replace", "Overwrite the local bottle if a directory with the same name already exists"),
    ],
    "scan-local": [
        ("--bottles-dir DIR", BOTTLES_DIR_HELP),
        ("--json", "Output the results as a JSON array instead of a table"),
    ],
    "wizard-upload": [("--bottles-dir DIR", BOTTLES_DIR_HELP)],
    "wizard-install": [
        ("--bottles-dir DIR", BOTTLES_DIR_HELP),
        ("--replace", "Overwrite the local bottle without prompting if it already exists"),
    ],
}


def help_of(text, invocation):
    """The help text shown for `invocation`: on its line after two or more
    spaces, or alone on the next line when the invocation is long."""
    lines = text.split("\n")
    for index, line in enumerate(lines):
        match = re.fullmatch(r"  (\S.*?)(?: {2,}(\S.*))?", line)
        if match and match.group(1) == invocation:
            return match.group(2) if match.group(2) else lines[index + 1].strip()
    raise AssertionError("%r not in help:\n%s" % (invocation, text))


@pytest.fixture
def settings(home):
    """A settings file naming a server and a Bottles directory of its own."""
    write_settings(home, server="http://127.0.0.1:9/base/", bottles_dir=home / "my//bottles/")
    return {"server": "http://127.0.0.1:9/base/", "bottles_dir": str(home / "my/bottles"),
            "conf": str(home / ".vorlen.conf")}


def test_main_help(run, settings):
    result = run("vorlen-cli", "--help")
    assert result.status == 0 and result.stderr == b"", result
    out = result.out
    assert out.startswith("usage: vorlen-cli "), result
    assert "\n\n" + DESCRIPTION + "\n" in out, result
    assert help_of(out, "--server URL") == (
        "Base URL of the Drovane Server (default: %s; override via %s)"
        % (settings["server"], settings["conf"]))
    assert help_of(out, "-h, --help") == "show this help message and exit"

    commands = out[out.index("\ncommands:\n"):]
    positions = [commands.index("\n  %s " % name) for name, _, _ in COMMANDS]
    assert positions == sorted(positions), result
    for name, one_line, _ in COMMANDS:
        assert help_of(commands, name) == one_line

    # The epilog closes the help: "examples:" and eight lines as written.
    tail = out.split("\n")[-10:]
    assert tail[0] == "examples:" and tail[-1] == "", result
    examples = [line[len("  vorlen-cli "):] for line in tail[1:-1]]
    assert all(line.startswith("  vorlen-cli ") for line in tail[1:-1]), result
    url = examples[1].split(" ")[1]
    assert examples == [
        "list",
        "--server %s list" % url,
        "--server %s wizard-upload" % url,
        "upload MyGame.tar.gz --name 'My Game' --tags 'gog,rpg'",
        "download 3 ~/Downloads/",
        "install 'My Game' --replace",
        "scan-local --json",
        "wizard-install",
    ]
    parts = urllib.parse.urlsplit(url)
    host = ipaddress.ip_address(parts.hostname)
    assert parts.scheme == "http" and parts.port == 8080, url
    assert host.is_private and not host.is_loopback, url


@pytest.mark.parametrize("name, one_line, description", COMMANDS, ids=[c[0] for c in COMMANDS])
@pytest.mark.parametrize("switch", ["-h", "--help"])
def test_command_help(run, settings, name, one_line, description, switch):
    result = run("vorlen-cli", name, switch)
    assert result.status == 0 and result.stderr == b"", result
    out = result.out
    assert out.startswith("usage: vorlen-cli %s [-h]" % name), result
    assert "\n\n" + description + "\n" in out, result
    assert help_of(out, "-h, --help") == "show this help message and exit"
    for invocation, text in ARGUMENTS[name]:
        assert help_of(out, invocation) == text.format(**settings), invocation
    assert "examples:" not in out, result


def test_help_comes_before_other_problems(run, settings):
    # Help is given where it is asked for, even when required arguments are
    # missing or an unknown command word follows.
    for args in [("upload", "--help"), ("download", "3", "-h"), ("-h", "no-such-command")]:
        result = run("vorlen-cli", *args)
        assert result.status == 0 and result.out.startswith("usage: ") and result.stderr == b"", (
            args, result)


# (case, args, the start of the error line); the same table runs for `client`
# where it has the command.
USAGE_ERRORS = [
    ("no arguments", [], "{p}: error: the following arguments are required: command"),
    ("unknown command", ["bogus"], "{p}: error: argument command: invalid choice: 'bogus'"),
    ("command word in capitals", ["LIST"], "{p}: error: argument command: invalid choice: 'LIST'"),
    ("missing --name", ["upload", "game.tar.gz"],
     "{p} upload: error: the following arguments are required: --name"),
    ("missing file", ["upload", "--name", "Game"],
     "{p} upload: error: the following arguments are required: "),
    ("missing destination", ["download", "3"],
     "{p} download: error: the following arguments are required: "),
    ("ID not an integer", ["download", "abc", "out"], "{p} download: error: argument "),
    ("ID a decimal", ["download", "1.5", "out"], "{p} download: error: argument "),
    ("ID beyond 64 bits", ["download", "9223372036854775808", "out"], "{p} download: error: argument "),
    ("unknown option", ["list", "--bogus"], "{p} list: error: unrecognized arguments: --bogus"),
    ("unknown short option", ["scan-local", "-j"], "{p} scan-local: error: unrecognized arguments: -j"),
    ("option without value at the end", ["upload", "game.tar.gz", "--name"],
     "{p} upload: error: argument --name: expected one argument"),
    ("option followed by an option", ["upload", "game.tar.gz", "--name", "--tags", "x"],
     "{p} upload: error: argument --name: expected one argument"),
    ("global option without value", ["--server"], "{p}: error: argument --server: expected one argument"),
    ("--server after the command word", ["list", "--server", "http://127.0.0.1:9"],
     "{p} list: error: argument --server: "),
    ("--server prefix after the command word", ["scan-local", "--serv=http://127.0.0.1:9"],
     "{p} scan-local: error: argument --server: "),
    ("flag with a value", ["scan-local", "--json=yes"], "{p} scan-local: error: argument --json: "),
    ("extra positional", ["install", "Game", "Other"], "{p} install: error: unrecognized arguments: Other"),
]


def check_usage_error(result, program, start):
    assert result.status == 2, result
    assert result.stdout == b"", result
    lines = result.err_lines
    level = start.split(": error: ")[0]
    assert lines[0].startswith("usage: %s [-h]" % level), result
    assert lines[-1].startswith(start), result


@pytest.mark.parametrize("case, args, start", USAGE_ERRORS, ids=[c[0] for c in USAGE_ERRORS])
def test_usage_errors_vorlen_cli(run, home, scripted_server, case, args, start):
    write_settings(home, server=scripted_server.url)
    result = run("vorlen-cli", *args)
    check_usage_error(result, "vorlen-cli", start.format(p="vorlen-cli"))
    assert scripted_server.requests == []


@pytest.mark.parametrize("case, args, start", USAGE_ERRORS, ids=[c[0] for c in USAGE_ERRORS])
def test_usage_errors_client(run, home, case, args, start):
    result = run("client", *args)
    check_usage_error(result, "client", start.format(p="client"))
    assert not (home / ".vorlen.conf").exists()


@pytest.mark.parametrize("program", ["vorlen-cli", "client"])
@pytest.mark.parametrize("argv", [[], [""]], ids=["no words at all", "empty program name"])
def test_started_without_a_program_name(program_env, tmp_path, program, argv):
    # A parent may start a program with an empty argument list (argc 0; this
    # kernel then passes one empty word): that is no command, a usage error.
    done = subprocess.run(argv, executable=str(program_path(program)), stdin=subprocess.DEVNULL,
                          capture_output=True, env=program_env, cwd=tmp_path, timeout=60)
    assert done.returncode == 2, done
    assert done.stdout == b"" and b"usage:" in done.stderr, done


def test_client_has_no_wizard_install(run, home):
    result = run("client", "wizard-install")
    check_usage_error(result, "client", "client: error: argument command: invalid choice: "
                                        "'wizard-install'")


def test_client_help_is_short_and_named_as_started(run, home, tmp_path):
    started_as = tmp_path / "bin" / "drovane"
    started_as.parent.mkdir()
    os.symlink(program_path("client"), started_as)

    result = run(started_as, "--help")
    assert result.status == 0 and result.stderr == b"", result
    out = result.out
    assert out.startswith("usage: drovane [-h] [--server SERVER]"), result
    assert "\n\nMinimal client for Drovane Server\n\n" in out, result
    assert help_of(out, "--server SERVER") == "Base server URL"
    commands = [line.split()[0] for line in out[out.index("\ncommands:\n"):].split("\n")[2:] if line]
    assert commands == ["list", "upload", "download", "install", "scan-local", "wizard-upload"]
    assert "examples:" not in out

    result = run(started_as, "upload", "-h")
    assert result.status == 0, result
    assert help_of(result.out, "--bottle-name BOTTLE_NAME") == "Bottle name"
    assert help_of(result.out, "--windows-version WINDOWS_VERSION") == "Windows version"
    assert help_of(result.out, "file") == "Path to the archive file"
    result = run(started_as, "install", "-h")
    assert help_of(result.out, "--bottles-dir BOTTLES_DIR") == "Path to the local Bottles directory"
    assert help_of(result.out, "bottle") == "Bottle name or archive name to install"


# (case, args after "--server URL" or in place of it); each reaches the
# server with GET /archives, so the value was taken as meant.
SERVER_FORMS = [
    ("next word", ["--server", "{url}", "list"]),
    ("after equals", ["--server={url}", "list"]),
    ("prefix", ["--serv", "{url}", "list"]),
    ("prefix with equals", ["--s={url}", "list"]),
    ("trailing slashes", ["--server", "{url}///", "list"]),
    ("double dash before the command word", ["--server", "{url}", "--", "list"]),
]


@pytest.mark.parametrize("program", ["vorlen-cli", "client"])
@pytest.mark.parametrize("case, args", SERVER_FORMS, ids=[c[0] for c in SERVER_FORMS])
def test_server_option_forms_reach_the_server(run, settings_file, scripted_server, program,
                                              case, args):
    scripted_server.route("GET", "/archives", Reply(200, "[]"))
    result = run(program, *[arg.format(url=scripted_server.url) for arg in args])
    assert result.status == 0, result
    assert [r.request_line for r in scripted_server.requests] == ["GET /archives HTTP/1.1"]


# Command lines the grammar accepts: they get past the parser (never status 2
# or a usage text), whatever the command then makes of them.
ACCEPTED = [
    ("prefixes of options and a flag", ["install", "Game", "--bottles={tmp}/b", "--rep"]),
    ("options before the positional", ["install", "--replace", "--bottles-dir", "{tmp}/b", "Game"]),
    ("empty --name", ["upload", "{tmp}/missing.tar.gz", "--name="]),
    ("value that starts with a dash and has a space", ["upload", "{tmp}/missing.tar.gz", "--name",
                                                        "- draft", "--desc", "x"]),
    ("negative ID", ["download", "-3", "{tmp}/out"]),
    ("ID with plus sign", ["download", "+3", "{tmp}/out"]),
    ("json flag by prefix", ["scan-local", "--js", "--bottles-dir={tmp}/none"]),
]


@pytest.mark.parametrize("program", ["vorlen-cli", "client"])
@pytest.mark.parametrize("case, args", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_accepted_forms(run, settings_file, scripted_server, tmp_path, program, case, args):
    scripted_server.route("GET", "/archives", Reply(200, "[]"))
    words = [arg.format(tmp=tmp_path) for arg in args]
    result = run(program, "--server", scripted_server.url, *words)
    assert result.status in (0, 1), result
    assert "usage:" not in result.err and "error: argument" not in result.err, result
