"""The settings file ~/.vorlen.conf: created on the first run of `vorlen-cli`,
read by its rules, and the values that reach the help texts and requests.
`client` never reads or creates it."""

import os
import pathlib
import shutil
import tempfile

import pytest

from conftest import write_settings
from scripted_server import Reply

DEFAULT_SERVER = "http://127.0.0.1:8080"


def default_bottles_dir(home):
    return "%s/.var/app/com.usebottles.bottles/data/bottles/bottles" % home


def server_help(out):
    """The --server default and settings path as the main help shows them."""
    line = next(line for line in out.split("\n") if line.startswith("  --server URL"))
    start = line.index("(default: ") + len("(default: ")
    return line[start:line.rindex(")")]


def bottles_dir_help(out):
    line = next(line for line in out.split("\n") if line.startswith("  --bottles-dir DIR"))
    start = line.index("(default: ") + len("(default: ")
    return line[start:line.rindex(")")]


def conf(home):
    return home / ".vorlen.conf"


NOBODY = 65534


def become_nobody():
    """Run in the child before exec: root's file-permission override is
    dropped for good, so a refused open is refused."""
    os.setgroups([])
    os.setresgid(NOBODY, NOBODY, NOBODY)
    os.setresuid(NOBODY, NOBODY, NOBODY)


@pytest.fixture
def unprivileged(home):
    """(home, preexec_fn) for a program that must run without privileges.
    As root: a home owned by nobody outside the test's own directory (which
    only root may enter), and a preexec_fn that becomes nobody. Otherwise:
    the test's home, run as is."""
    if os.geteuid() != 0:
        yield home, None
        return
    area = tempfile.mkdtemp(prefix="vorlen-settings-")
    os.chmod(area, 0o755)
    nobody_home = pathlib.Path(area) / "home"
    nobody_home.mkdir()
    os.chown(nobody_home, NOBODY, NOBODY)
    yield nobody_home, become_nobody
    shutil.rmtree(area)


def test_first_run_creates_the_file_with_a_notice(run, home):
    result = run("vorlen-cli", "--help")
    assert result.status == 0, result
    assert result.err == "Created default config: %s\n" % conf(home), result
    assert conf(home).read_bytes() == (
        "[vorlen]\nserver = %s\nbottles_dir = %s\n\n"
        % (DEFAULT_SERVER, default_bottles_dir(home))).encode()
    assert server_help(result.out) == "%s; override via %s" % (DEFAULT_SERVER, conf(home))

    # Later runs read it and say nothing about it.
    again = run("vorlen-cli", "scan-local", "--help")
    assert again.status == 0 and again.stderr == b"", again
    assert bottles_dir_help(again.out) == "%s; override via %s" % (default_bottles_dir(home),
                                                                   conf(home))


def test_notice_precedes_the_usage_of_a_wrong_command_line(run, home):
    result = run("vorlen-cli")
    assert result.status == 2 and result.stdout == b"", result
    lines = result.err_lines
    assert lines[0] == "Created default config: %s" % conf(home), result
    assert lines[1].startswith("usage: vorlen-cli "), result
    assert conf(home).is_file()


# (case, file text with {url} for the scripted server, server expected,
# Bottles directory shown); None stands for the built-in default.
FILES = [
    ("other section only", "[other]\nserver = {url}\n", None, None),
    ("server only", "[vorlen]\nserver = {url}\n", "{url}", None),
    ("key names ignore case", "[vorlen]\nSERVER = {url}\nBottles_Dir = /srv/bottles\n",
     "{url}", "/srv/bottles"),
    ("section names keep case", "[Vorlen]\nserver = {url}\n", None, None),
    ("colon separator", "[vorlen]\nserver: {url}\nbottles_dir: /srv/b\n", "{url}", "/srv/b"),
    ("value on a continuation line", "[vorlen]\nserver =\n    {url}\n", "{url}", None),
    ("comments and blank lines",
     "# settings\n\n; more\n[vorlen]\n# server = http://127.0.0.1:9\n\nserver = {url}\n\n",
     "{url}", None),
    ("spaces around key and value", "[vorlen]\n  server \t=   {url}  \n", "{url}", None),
    ("trailing slashes kept until the request", "[vorlen]\nserver = {url}//\n", "{url}//", None),
    ("other sections around it",
     "[a]\nserver = http://127.0.0.1:9\n[vorlen]\nserver = {url}\n[b]\nbottles_dir = /x\n",
     "{url}", None),
    ("bottles dir with a tilde taken literally", "[vorlen]\nbottles_dir = ~/bottles\n",
     None, "~/bottles"),
    ("bottles dir shown normalised", "[vorlen]\nbottles_dir = /srv//bottles/./x/\n",
     None, "/srv/bottles/x"),
]


@pytest.mark.parametrize("case, text, server, bottles_dir", FILES, ids=[f[0] for f in FILES])
def test_values_reach_help_and_requests(run, home, scripted_server, case, text, server,
                                        bottles_dir):
    text = text.format(url=scripted_server.url)
    conf(home).write_text(text)
    server = server.format(url=scripted_server.url) if server else DEFAULT_SERVER
    bottles_dir = bottles_dir or default_bottles_dir(home)

    main_help = run("vorlen-cli", "--help")
    assert main_help.status == 0 and main_help.stderr == b"", main_help
    assert server_help(main_help.out) == "%s; override via %s" % (server, conf(home))
    command_help = run("vorlen-cli", "install", "--help")
    assert command_help.status == 0 and command_help.stderr == b"", command_help
    assert bottles_dir_help(command_help.out) == "%s; override via %s" % (bottles_dir, conf(home))

    if server != DEFAULT_SERVER:
        scripted_server.route("GET", "/archives", Reply(200, "[]"))
        listed = run("vorlen-cli", "list")
        assert listed.status == 0, listed
        assert [r.request_line for r in scripted_server.requests] == ["GET /archives HTTP/1.1"]
    assert conf(home).read_text() == text  # never rewritten


def test_command_line_overrides_the_file(run, home, scripted_server):
    write_settings(home, server="http://127.0.0.1:9")
    scripted_server.route("GET", "/archives", Reply(200, "[]"))
    result = run("vorlen-cli", "--server", scripted_server.url, "list")
    assert result.status == 0, result
    assert len(scripted_server.requests) == 1


def test_empty_server_value_fails_the_command(run, home):
    conf(home).write_text("[vorlen]\nserver =\n")
    assert server_help(run("vorlen-cli", "--help").out).startswith("; override via ")
    result = run("vorlen-cli", "list")
    assert result.status == 1 and result.stdout == b"", result


MALFORMED = [
    ("key line before any section", "server = http://127.0.0.1:9\n[vorlen]\n"),
    ("section given twice", "[vorlen]\nserver = http://127.0.0.1:9\n[other]\n[vorlen]\n"),
    ("key given twice", "[vorlen]\nserver = http://a\nServer = http://b\n"),
    ("key given twice in another section", "[other]\nk = 1\nk = 2\n[vorlen]\n"),
    ("line that is none of these", "[vorlen]\nserver http\n"),
]


@pytest.mark.parametrize("case, text", MALFORMED, ids=[m[0] for m in MALFORMED])
@pytest.mark.parametrize("args", [["--help"], ["list"], []], ids=["help", "list", "no arguments"])
def test_malformed_file_stops_before_the_command_line(run, home, case, text, args):
    conf(home).write_text(text)
    result = run("vorlen-cli", *args)
    assert result.status == 1 and result.stdout == b"", result
    assert len(result.err_lines) == 1 and str(conf(home)) in result.err, result
    assert conf(home).read_text() == text


def test_directory_in_place_of_the_file_reads_as_empty(run, home):
    conf(home).mkdir()
    result = run("vorlen-cli", "--help")
    assert result.status == 0 and result.stderr == b"", result
    assert server_help(result.out) == "%s; override via %s" % (DEFAULT_SERVER, conf(home))
    assert conf(home).is_dir()


def test_dangling_link_gets_its_target_created(run, home):
    # As a dotfile manager leaves it before the first run: the link is in
    # place, the file it points to is not yet.
    (home / "dotfiles").mkdir()
    os.symlink("dotfiles/vorlen.conf", conf(home))
    result = run("vorlen-cli", "--help")
    assert result.status == 0, result
    assert result.err == "Created default config: %s\n" % conf(home), result
    assert conf(home).is_symlink()
    assert (home / "dotfiles" / "vorlen.conf").read_text() == (
        "[vorlen]\nserver = %s\nbottles_dir = %s\n\n" % (DEFAULT_SERVER, default_bottles_dir(home)))
    again = run("vorlen-cli", "--help")
    assert again.status == 0 and again.stderr == b"", again


@pytest.mark.parametrize("case", ["fifo", "link to a device"])
def test_file_that_is_no_regular_file_fails_at_once(run, home, case):
    if case == "fifo":
        os.mkfifo(conf(home))
    else:
        os.symlink("/dev/zero", conf(home))
    # A FIFO with no writer would block a plain open for good.
    result = run("vorlen-cli", "--help", timeout=30)
    assert result.status == 1 and result.stdout == b"", result
    assert len(result.err_lines) == 1 and str(conf(home)) in result.err, result
    assert "not a regular file" in result.err, result


def test_unreadable_file_reads_as_empty(run, unprivileged):
    home, preexec_fn = unprivileged
    write_settings(home, server="http://127.0.0.1:9")
    if preexec_fn is not None:
        os.chown(conf(home), NOBODY, NOBODY)
    conf(home).chmod(0)
    result = run("vorlen-cli", "--help", env_extra={"HOME": str(home)}, preexec_fn=preexec_fn)
    assert result.status == 0 and result.stderr == b"", result
    assert server_help(result.out).startswith(DEFAULT_SERVER + ";")


def test_home_where_the_file_cannot_be_created(run, home):
    blocker = home / "plain-file"
    blocker.write_text("")
    result = run("vorlen-cli", "--help", env_extra={"HOME": str(blocker / "home")})
    assert result.status == 1 and result.stdout == b"", result
    assert len(result.err_lines) == 1 and "usage:" not in result.err, result


def test_read_only_home(run, unprivileged):
    home, preexec_fn = unprivileged
    home.chmod(0o555)
    try:
        result = run("vorlen-cli", "list", env_extra={"HOME": str(home)}, preexec_fn=preexec_fn)
    finally:
        home.chmod(0o755)
    assert result.status == 1 and result.stdout == b"", result
    assert len(result.err_lines) == 1, result
    assert not conf(home).exists()


def test_client_ignores_the_file(run, home, scripted_server):
    text = "[vorlen]\nserver = %s\n" % scripted_server.url
    conf(home).write_text(text)
    scripted_server.route("GET", "/archives", Reply(200, "[]"))
    result = run("client", "list")
    assert scripted_server.requests == [], result
    assert conf(home).read_text() == text

    # A malformed file does not bother it either.
    conf(home).write_text("not a settings file\n")
    result = run("client", "--server", scripted_server.url, "list")
    assert result.status == 0 and result.stderr == b"", result
    assert len(scripted_server.requests) == 1


@pytest.mark.parametrize("args", [["--help"], [], ["list", "--bogus"]],
                         ids=["help", "no arguments", "usage error"])
def test_client_creates_no_file(run, home, args):
    result = run("client", *args)
    assert "Created default config" not in result.err, result
    assert list(home.iterdir()) == []
