"""Standard output and standard error: text from the server cannot steer
the user's terminal, yet reaches files and pipes byte for byte; and a result
that cannot be written is a failure, not a silent success."""

import json
import os
import pty
import subprocess
import tty

import pytest

from conftest import program_path
from scripted_server import Reply

pytestmark = pytest.mark.usefixtures("settings_file")

PROGRAMS = ["vorlen-cli", "client"]

# A name that would set the terminal's title and ring its bell, and a runner
# that would clear the screen through the one-byte C1 introducer.
TITLE = "\x1b]0;owned\x07Game"
CLEAR = "soda\u009b2J"
SHOWN_TITLE = "\\x1b]0;owned\\x07Game"
SHOWN_CLEAR = "soda\\u009b2J"


def serve_list(server, records):
    server.route("GET", "/archives", Reply(200, json.dumps(records),
                                           headers=[("Content-Type", "application/json")]))


def run_with_terminal(program_env, args, on_terminal, stdin=b""):
    """Runs `args` with the streams named in `on_terminal` ("stdout",
    "stderr") on a pseudo-terminal and the others on pipes; returns (status,
    terminal bytes, stdout pipe bytes, stderr pipe bytes)."""
    master, slave = pty.openpty()
    tty.setraw(slave)  # no "\n" to "\r\n" translation on the way out
    try:
        child = subprocess.Popen(
            args, stdin=subprocess.PIPE,
            stdout=slave if "stdout" in on_terminal else subprocess.PIPE,
            stderr=slave if "stderr" in on_terminal else subprocess.PIPE,
            env=program_env)
    finally:
        os.close(slave)
    seen = b""
    try:
        child.stdin.write(stdin)
        child.stdin.close()
        while True:
            try:
                piece = os.read(master, 4096)
            except OSError:  # EIO: every holder of the terminal side is gone
                break
            if not piece:
                break
            seen += piece
        out = child.stdout.read() if child.stdout else b""
        err = child.stderr.read() if child.stderr else b""
        status = child.wait(timeout=60)
    finally:
        os.close(master)
        if child.poll() is None:
            child.kill()
            child.wait()
        for stream in (child.stdout, child.stderr):
            if stream:
                stream.close()
    return status, seen, out, err


@pytest.mark.parametrize("program", PROGRAMS)
def test_list_shows_control_characters_as_escapes_on_a_terminal(program_env, scripted_server,
                                                                 program):
    serve_list(scripted_server, [{"id": 1, "name": TITLE, "bottle_name": "game",
                                  "arch": "win64", "runner": CLEAR, "size_bytes": 0}])
    args = [str(program_path(program)), "--server", scripted_server.url, "list"]
    status, terminal, _, err = run_with_terminal(program_env, args, ["stdout"])
    assert (status, err) == (0, b""), terminal
    row = terminal.decode().splitlines()[2]
    assert SHOWN_TITLE in row and SHOWN_CLEAR in row, row
    assert not any(0x80 <= ord(c) <= 0x9f or ord(c) < 0x20 for c in row), row

    # Piped, the same bytes arrive as the server sent them.
    done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, env=program_env,
                          timeout=60)
    row = done.stdout.decode().splitlines()[2]
    assert done.returncode == 0
    assert row.startswith("1    " + TITLE.ljust(30) + " game") and CLEAR in row, row


def test_wizard_install_table_escapes_on_a_terminal(program_env, scripted_server, tmp_path):
    serve_list(scripted_server, [{"id": 1, "name": TITLE, "bottle_name": "game",
                                  "runner": CLEAR, "size_bytes": 0}])
    args = [str(program_path("vorlen-cli")), "--server", scripted_server.url, "wizard-install",
            "--bottles-dir", str(tmp_path / "bottles")]
    # End of input at the prompt: the table has been shown by then.
    status, terminal, _, err = run_with_terminal(program_env, args, ["stdout"])
    assert status == 1 and b"end of input" in err, (terminal, err)
    row = terminal.decode().splitlines()[2]
    assert row.startswith("1    1    " + SHOWN_TITLE) and SHOWN_CLEAR in row, row
    assert "\x1b" not in terminal.decode()


@pytest.mark.parametrize("program", PROGRAMS)
def test_upload_result_name_escapes_on_a_terminal(program_env, scripted_server, tmp_path,
                                                  program):
    archive = tmp_path / "game.tar.gz"
    archive.write_bytes(b"archive")
    scripted_server.route("POST", "/archives", Reply(201, json.dumps({"id": 4, "name": TITLE})))
    args = [str(program_path(program)), "--server", scripted_server.url, "upload", str(archive),
            "--name", "Game"]
    status, terminal, _, err = run_with_terminal(program_env, args, ["stdout"])
    assert (status, err) == (0, b""), terminal
    assert terminal == ("Uploaded archive #4: " + SHOWN_TITLE + "\n").encode()

    done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, env=program_env,
                          timeout=60)
    assert done.stdout == ("Uploaded archive #4: " + TITLE + "\n").encode()


@pytest.mark.parametrize("program", PROGRAMS)
def test_error_body_is_escaped_only_on_a_terminal(program_env, scripted_server, program):
    scripted_server.route("GET", "/archives", Reply(500, "\x1b[2J\x1b]0;owned\x07gone\u009b"))
    args = [str(program_path(program)), "--server", scripted_server.url, "list"]
    status, terminal, out, _ = run_with_terminal(program_env, args, ["stderr"])
    assert (status, out) == (1, b"")
    assert terminal == b"HTTP 500: \\x1b[2J\\x1b]0;owned\\x07gone\\u009b\n"

    # Standard error on a pipe, standard output on the terminal: the
    # decision is made per stream.
    status, terminal, _, err = run_with_terminal(program_env, args, ["stdout"])
    assert (status, terminal) == (1, b"")
    assert err == "HTTP 500: \x1b[2J\x1b]0;owned\x07gone\u009b\n".encode()


def full_output_cases(scripted_server):
    serve_list(scripted_server, [{"id": 1, "name": "Game", "size_bytes": 0}])
    return {
        "list": ["--server", scripted_server.url, "list"],
        "main help": ["--help"],
        "command help": ["list", "--help"],
    }


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("case", ["list", "main help", "command help"])
def test_full_standard_output_is_a_failure(program_env, scripted_server, program, case):
    args = full_output_cases(scripted_server)[case]
    with open("/dev/full", "wb") as full:
        done = subprocess.run([str(program_path(program)), *args], stdin=subprocess.DEVNULL,
                              stdout=full, stderr=subprocess.PIPE, env=program_env, timeout=60)
    assert done.returncode == 1, done
    assert done.stderr == (b"Error: cannot write to standard output: "
                           b"[Errno 28] No space left on device\n")


@pytest.mark.parametrize("program", PROGRAMS)
def test_closed_standard_output_is_a_failure(program_env, scripted_server, program):
    serve_list(scripted_server, [])
    done = subprocess.run([str(program_path(program)), "--server", scripted_server.url, "list"],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, env=program_env, timeout=60,
                          preexec_fn=lambda: os.close(1))
    assert done.returncode == 1, done
    assert done.stderr == (b"Error: cannot write to standard output: "
                           b"[Errno 9] Bad file descriptor\n")
