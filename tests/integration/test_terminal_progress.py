"""The live progress line: drawn on standard error only when that is a
terminal, never wider than the terminal, erased before every result line,
error line and prompt, and absent byte for byte when standard error is a
file. The terminal is a pseudo-terminal; its final screen is rebuilt from
the bytes the program sent."""

import errno
import fcntl
import json
import os
import pty
import re
import select
import signal
import struct
import subprocess
import termios
import threading
import time

import pytest

from archives import bottle, directory, regular, tar_gz
from conftest import program_path
from sample_bottles import make_sample_bottle
from scripted_server import Reply, part_of

pytestmark = pytest.mark.usefixtures("settings_file")

PROGRAMS = ["vorlen-cli", "client"]
MIB = 1 << 20
# A few MB sent slowly enough for several redraws, in about a second.
SLOW = (64 * 1024, 0.02)


class Terminal:
    """What a run left: the bytes sent to the terminal, standard output when
    it went to a pipe, and the exit status."""

    def __init__(self, raw, stdout, status):
        self.raw = raw
        self.stdout = stdout
        self.status = status

    @property
    def text(self):
        return self.raw.decode("utf-8")

    @property
    def frames(self):
        """Each progress line as drawn (an erase draws an empty one)."""
        return re.findall(r"\r([^\r\n]*?)\x1b\[K", self.text)

    @property
    def drawn(self):
        return [frame for frame in self.frames if frame]

    @property
    def screen(self):
        """The lines left visible: carriage return, line feed and erase to
        the end of the line applied as a terminal applies them."""
        lines, column = [""], 0
        text, at = self.text, 0
        while at < len(text):
            if text.startswith("\x1b[K", at):
                lines[-1] = lines[-1][:column]
                at += 3
                continue
            char = text[at]
            if char == "\r":
                column = 0
            elif char == "\n":
                lines.append("")
                column = 0
            else:
                line = lines[-1].ljust(column)
                lines[-1] = line[:column] + char + line[column + 1:]
                column += 1
            at += 1
        if lines[-1] == "":
            lines.pop()
        return lines


# What a terminal emulator puts in the environment; a test overrides it.
TERMINAL_ENV = {"TERM": "xterm", "LC_ALL": "C.UTF-8"}


def become_terminal_owner():
    """In the child: the pseudo-terminal on standard error becomes its
    controlling terminal, so a typed Ctrl-C reaches it as a user's does."""
    fcntl.ioctl(2, termios.TIOCSCTTY, 0)


def run_on_terminal(program_env, program, *args, columns=100, stdout_too=False, input=b"",
                    typed=None, interrupt_when=None, ctrl_c_when=None, env_extra=None,
                    timeout=60):
    """Runs `program` with standard error (and standard output when
    `stdout_too`) on a pseudo-terminal `columns` wide and reads it until the
    program closes it. Standard input is `input` through a pipe, or with
    `typed` the terminal too, where each (question, answer) pair is typed
    once the question is on the screen, as a user types (and the terminal
    echoes). `interrupt_when(raw)` returning true sends SIGINT;
    `ctrl_c_when(raw)` returning true types Ctrl-C, which the terminal
    echoes as "^C". Both are asked after every read and whenever the
    terminal stays quiet a moment, so they may also wait for things outside
    the terminal, such as a server's event. `env_extra` adds to the
    environment (None removes)."""
    env = dict(program_env, **TERMINAL_ENV)
    for name, value in (env_extra or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    owner = ctrl_c_when is not None
    process = subprocess.Popen(
        [str(program_path(program)), *map(str, args)],
        stdin=slave if typed is not None else subprocess.PIPE,
        stdout=slave if stdout_too else subprocess.PIPE, stderr=slave, env=env,
        start_new_session=owner, preexec_fn=become_terminal_owner if owner else None)
    os.close(slave)
    stdout = []
    reader = None
    if not stdout_too:
        reader = threading.Thread(target=lambda: stdout.append(process.stdout.read()))
        reader.start()
    if typed is None:
        process.stdin.write(input)
        process.stdin.close()
    typed = list(typed or [])
    raw, interrupted, asked = b"", False, 0
    deadline = time.monotonic() + timeout
    try:
        while True:
            if time.monotonic() > deadline:
                process.kill()
                pytest.fail("%s %s did not end; terminal so far: %r" % (program, args, raw))
            if interrupt_when and not interrupted and interrupt_when(raw):
                process.send_signal(signal.SIGINT)
                interrupted = True
            if ctrl_c_when and not interrupted and ctrl_c_when(raw):
                os.write(master, b"\x03")
                interrupted = True
            if not select.select([master], [], [], 0.05)[0]:
                continue
            try:
                data = os.read(master, 65536)
            except OSError as error:
                if error.errno == errno.EIO:  # every writer closed the terminal
                    break
                raise
            if not data:
                break
            raw += data
            while typed and raw.find(typed[0][0], asked) >= 0:
                question, answer = typed.pop(0)
                asked = raw.find(question, asked) + len(question)
                os.write(master, answer)
    finally:
        os.close(master)
    status = process.wait(timeout=timeout)
    if reader:
        reader.join()
        process.stdout.close()
    return Terminal(raw, stdout[0] if stdout else b"", status)


def run_to_file(program_env, tmp_path, program, *args, input=b""):
    """Runs `program` with standard error in a file; returns (status,
    stdout, stderr) as bytes."""
    err_path = tmp_path / "stderr.txt"
    with open(err_path, "wb") as err:
        done = subprocess.run([str(program_path(program)), *map(str, args)], input=input,
                              stdout=subprocess.PIPE, stderr=err, env=program_env, timeout=60)
    return done.returncode, done.stdout, err_path.read_bytes()


def check_frames_fit(terminal, columns):
    """Every line leaves room for the "^C" a terminal echoes after it."""
    for frame in terminal.frames:
        assert len(frame) <= columns - 3, frame


def serve_download(server, body, **reply):
    server.route("GET", "/archives/7/download", Reply(200, body, trickle=SLOW, **reply))


def hold_download(server):
    """Serves a 3 MB download that stops after its first MB until the test
    ends; returns the reply, whose `paused` is set once the server holds."""
    held = Reply(200, bytes(3 * MIB), pause_at=MIB)
    server.route("GET", "/archives/7/download", held)
    return held


def line_shown_while_held(held, raw):
    """True once the server holds the download back and a progress line is
    on the terminal: an interrupt then comes mid-download, on any machine."""
    return held.paused.is_set() and b"Downloading archive" in raw


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("columns", [100, 30])
def test_download_draws_progress_up_to_100_percent(program_env, scripted_server, tmp_path,
                                                   program, columns):
    body = os.urandom(3 * MIB)
    serve_download(scripted_server, body)
    out = tmp_path / "out.tar.gz"
    terminal = run_on_terminal(program_env, program, "--server", scripted_server.url, "download",
                               "7", out, columns=columns)
    assert terminal.status == 0, terminal.raw
    assert terminal.stdout == b"Downloaded to %s\n" % bytes(out)
    assert out.read_bytes() == body
    assert terminal.screen == []
    check_frames_fit(terminal, columns)
    assert len(terminal.drawn) >= 2, terminal.frames
    assert all(frame.startswith("Downloading archive\u2026"[:columns - 3])
               for frame in terminal.drawn), terminal.frames
    if columns == 100:
        # How many frames fall mid-way depends on the machine's pace; the
        # first and the last are always drawn, and every one has the form.
        assert all(re.fullmatch(r"Downloading archive\u2026 \d\.\d / 3\.0 MB  \d+%"
                                r"(  [\d.]+ MB/s(  \d+:\d\d left)?)?", frame)
                   for frame in terminal.drawn), terminal.frames
        last = terminal.drawn[-1]
        assert re.fullmatch(r"Downloading archive\u2026 3\.0 / 3\.0 MB  100%  [\d.]+ MB/s",
                            last), last


@pytest.mark.parametrize("program", PROGRAMS)
def test_download_without_a_size_counts_bytes(program_env, scripted_server, tmp_path, program):
    serve_download(scripted_server, bytes(2 * MIB), content_length=False)
    out = tmp_path / "out.bin"
    terminal = run_on_terminal(program_env, program, "--server", scripted_server.url, "download",
                               "7", out, stdout_too=True)
    assert terminal.status == 0, terminal.raw
    assert terminal.screen == ["Downloaded to %s" % out]
    # Without a total no frame is sure to be drawn but the first: the
    # others come at the machine's pace.
    assert terminal.drawn, terminal.frames
    assert all(re.fullmatch(r"Downloading archive\u2026 [0-2]\.\d MB", frame)
               for frame in terminal.drawn), terminal.frames


@pytest.mark.parametrize("program", PROGRAMS)
def test_result_lines_are_alone_on_the_screen(program_env, scripted_server, tmp_path, program):
    """With both outputs on the terminal, as a user sees them, the result
    line stands alone; with standard error in a file, nothing but the
    specified line is written anywhere."""
    serve_download(scripted_server, os.urandom(2 * MIB))
    out = tmp_path / "out.tar.gz"
    args = ("--server", scripted_server.url, "download", "7", out)
    terminal = run_on_terminal(program_env, program, *args, stdout_too=True)
    assert terminal.status == 0, terminal.raw
    assert terminal.screen == ["Downloaded to %s" % out]
    assert terminal.drawn

    assert run_to_file(program_env, tmp_path, program, *args) == (
        0, b"Downloaded to %s\n" % bytes(out), b"")


@pytest.mark.parametrize("program", PROGRAMS)
def test_error_line_replaces_the_progress_line(program_env, scripted_server, tmp_path, program):
    body = os.urandom(3 * MIB)
    serve_download(scripted_server, body, drop_after=2 * MIB)
    out = tmp_path / "out.tar.gz"
    args = ("--server", scripted_server.url, "download", "7", out)
    terminal = run_on_terminal(program_env, program, *args)
    assert terminal.status == 1
    assert terminal.drawn
    status, stdout, stderr = run_to_file(program_env, tmp_path, program, *args)
    assert (status, stdout) == (1, b"")
    assert len(stderr.decode().splitlines()) == 1, stderr
    assert terminal.screen == stderr.decode().splitlines()


@pytest.mark.parametrize("program", PROGRAMS)
def test_a_resumed_download_says_where_it_resumed(program_env, scripted_server, tmp_path, program):
    body = os.urandom(3 * MIB)
    ranges = [("Accept-Ranges", "bytes"), ("ETag", '"v1"')]

    def serve_cut_then_rest():
        scripted_server.add(Reply(200, body, headers=ranges, drop_after=MIB, trickle=SLOW),
                            part_of(body, MIB, headers=ranges, trickle=SLOW))

    serve_cut_then_rest()
    out = tmp_path / "out.bin"
    args = ("--server", scripted_server.url, "download", "7", out)
    terminal = run_on_terminal(program_env, program, *args)
    assert terminal.status == 0, terminal.raw
    assert terminal.stdout == b"Downloaded to %s\n" % bytes(out)
    assert out.read_bytes() == body
    assert terminal.screen == []
    assert "Downloading archive\u2026 resuming at 1.0 / 3.0 MB" in terminal.drawn, terminal.frames
    last = terminal.drawn[-1]
    assert last.startswith("Downloading archive\u2026 3.0 / 3.0 MB  100%  "), last
    assert last.endswith("  resumed at 1.0 MB"), last

    serve_cut_then_rest()
    assert run_to_file(program_env, tmp_path, program, *args) == (
        0, b"Downloaded to %s\n" % bytes(out), b"")


@pytest.mark.parametrize("program", PROGRAMS)
def test_interrupt_leaves_a_clean_line(program_env, scripted_server, tmp_path, program):
    held = hold_download(scripted_server)
    terminal = run_on_terminal(program_env, program, "--server", scripted_server.url, "download",
                               "7", tmp_path / "out.bin",
                               interrupt_when=lambda raw: line_shown_while_held(held, raw))
    assert terminal.status == -signal.SIGINT
    assert terminal.drawn
    assert terminal.frames[-1] == ""
    assert terminal.screen == []


def install_records(server, body, size_bytes):
    records = [{"id": 7, "name": "Game", "bottle_name": "game", "size_bytes": size_bytes}]
    server.route("GET", "/archives", Reply(200, json.dumps(records)))
    serve_download(server, body)


INSTALLED = re.compile(r"Downloaded to (.+)/bottle-install-[^/]+/archive-7\.tar\.gz$")


@pytest.mark.parametrize("program", PROGRAMS)
def test_install_shows_its_stages(program_env, scripted_server, tmp_path, tmp_dir, program):
    body = tar_gz(bottle("inside") + [directory("inside/drive_c"),
                                      regular("inside/drive_c/game.exe", os.urandom(3 * MIB))])
    install_records(scripted_server, body, len(body))
    bottles = tmp_path / "bottles"
    target = bottles / "game"
    args = ("--server", scripted_server.url, "install", "game", "--bottles-dir", bottles)
    terminal = run_on_terminal(program_env, program, *args, stdout_too=True)
    assert terminal.status == 0, terminal.raw
    screen = terminal.screen
    assert len(screen) == 2, screen
    assert INSTALLED.match(screen[0]).group(1) == str(tmp_dir), screen
    assert screen[1] == "Installed bottle 'game' to %s" % target
    stages = []
    for frame in terminal.drawn:
        stage = frame.split("\u2026")[0]
        if not stages or stages[-1] != stage:
            stages.append(stage)
    assert stages[0] == "Downloading archive"
    assert "Extracting archive" in stages
    # The last line is the stage alone, cut to the width when the path is long.
    assert terminal.drawn[-1] == ("Installing into %s\u2026" % target)[:97]
    assert any("100%" in frame for frame in terminal.drawn)
    check_frames_fit(terminal, 100)

    # The same install with standard error in a file writes exactly the
    # two result lines, and nothing at all on standard error.
    (target / "bottle.yml").unlink()
    for path in sorted(target.rglob("*"), reverse=True):
        path.rmdir() if path.is_dir() else path.unlink()
    target.rmdir()
    status, stdout, stderr = run_to_file(program_env, tmp_path, program, *args)
    assert (status, stderr) == (0, b"")
    assert stdout.decode().splitlines()[1:] == ["Installed bottle 'game' to %s" % target]
    assert INSTALLED.match(stdout.decode().splitlines()[0])


def test_wizard_prompts_and_upload_on_a_terminal(program_env, scripted_server, tmp_path):
    """The wizard's prompts and lines are what a file receives; the packing
    and upload progress is gone from the screen by the end."""
    bottles = tmp_path / "bottles"
    bottles.mkdir()
    make_sample_bottle(bottles, "Game-Dir")
    scripted_server.route("POST", "/archives", Reply(200, json.dumps({"id": 5, "name": "Game"})))
    args = ("wizard-upload", "--bottles-dir", bottles)
    answers = b"1\n\n\n\n\n"
    terminal = run_on_terminal(program_env, "vorlen-cli", "--server", scripted_server.url, *args,
                               stdout_too=True, input=answers)
    assert terminal.status == 0, terminal.raw
    assert any(frame.startswith("Uploading archive\u2026") for frame in terminal.drawn)
    status, stdout, stderr = run_to_file(program_env, tmp_path, "vorlen-cli", "--server",
                                         scripted_server.url, *args, input=answers)
    assert (status, stderr) == (0, b"")

    def stampless(lines):
        return [re.sub(r"-\d{8}-\d{6}\.tar\.gz", "-STAMP.tar.gz", line) for line in lines]

    assert stampless(terminal.screen) == stampless(stdout.decode().splitlines())
    assert terminal.screen[-1] == "Uploaded archive #5: Game"


def test_wizard_install_on_a_terminal(program_env, scripted_server, tmp_path):
    """Typed at the terminal as a user types: the table, the prompt with its
    echoed answer and the result lines stay on the screen as they reach a
    file; the install's progress is gone from it by the end."""
    body = tar_gz(bottle("inside") + [regular("inside/game.exe", os.urandom(2 * MIB))])
    install_records(scripted_server, body, len(body))
    bottles = tmp_path / "bottles"
    args = ("--server", scripted_server.url, "wizard-install", "--bottles-dir", bottles)
    terminal = run_on_terminal(program_env, "vorlen-cli", *args, stdout_too=True,
                               typed=[(b"Select an archive number: ", b"1\n")])
    assert terminal.status == 0, terminal.raw
    assert any(frame.startswith("Downloading archive\u2026") for frame in terminal.drawn)
    assert terminal.screen[-1] == "Installed bottle 'game' to %s" % (bottles / "game")

    for path in sorted((bottles / "game").rglob("*"), reverse=True):
        path.unlink()
    (bottles / "game").rmdir()
    status, stdout, stderr = run_to_file(program_env, tmp_path, "vorlen-cli", *args, input=b"1\n")
    assert (status, stderr) == (0, b"")

    def without_working_area(lines):
        return [re.sub(r"/bottle-install-[^/]+/", "/WORK/", line) for line in lines]

    expected = stdout.decode().replace("Select an archive number: ",
                                       "Select an archive number: 1\n")
    assert without_working_area(terminal.screen) == without_working_area(expected.splitlines())


class Screen:
    """A terminal of `columns` as a user sees it: text wraps to the next
    row at the right edge (after the last column is written, as xterm
    does), and carriage return, line feed and erase to the end of the row
    act as a terminal acts on them."""

    def __init__(self, raw, columns):
        rows, row, column, pending = [[]], 0, 0, False
        text, at = raw.decode("utf-8"), 0
        while at < len(text):
            if text.startswith("\x1b[K", at):
                del rows[row][column:]
                at += 3
                continue
            char = text[at]
            at += 1
            if char == "\r":
                column, pending = 0, False
            elif char == "\n":
                row, column, pending = row + 1, 0, False
            else:
                if pending:
                    row, column, pending = row + 1, 0, False
                while len(rows) <= row:
                    rows.append([])
                line = rows[row]
                line.extend(" " * (column + 1 - len(line)))
                line[column] = char
                if column == columns - 1:
                    pending = True
                else:
                    column += 1
            while len(rows) <= row:
                rows.append([])
        self.lines = ["".join(line).rstrip() for line in rows]
        while self.lines and self.lines[-1] == "":
            self.lines.pop()


def plain_frames(raw):
    """The lines a terminal without control sequences was sent: the text
    after each carriage return, spaces at the end dropped."""
    return [frame.rstrip(" ") for frame in re.split(r"[\r\n]", raw.decode("utf-8"))]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("with_escapes", [True, False], ids=["xterm", "dumb"])
def test_typed_ctrl_c_leaves_a_clean_screen(program_env, scripted_server, tmp_path, program,
                                            with_escapes):
    """The echoed "^C" lands behind the line, on its row, and goes with it:
    nothing of the progress line is left on a screen 60 columns wide."""
    held = hold_download(scripted_server)
    terminal = run_on_terminal(program_env, program, "--server", scripted_server.url, "download",
                               "7", tmp_path / "out.bin", columns=60,
                               env_extra=None if with_escapes else {"TERM": "dumb"},
                               ctrl_c_when=lambda raw: line_shown_while_held(held, raw))
    assert terminal.status == -signal.SIGINT
    assert b"^C" in terminal.raw
    assert Screen(terminal.raw, 60).lines == []
    assert (b"\x1b" in terminal.raw) == with_escapes


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("term", ["dumb", "", None], ids=["dumb", "empty", "unset"])
def test_plain_terminal_gets_carriage_returns_and_spaces_only(program_env, scripted_server,
                                                              tmp_path, program, term):
    body = os.urandom(3 * MIB)
    serve_download(scripted_server, body)
    out = tmp_path / "out.tar.gz"
    terminal = run_on_terminal(program_env, program, "--server", scripted_server.url, "download",
                               "7", out, columns=60, env_extra={"TERM": term})
    assert terminal.status == 0, terminal.raw
    assert terminal.stdout == b"Downloaded to %s\n" % bytes(out)
    assert b"\x1b" not in terminal.raw
    frames = [frame for frame in plain_frames(terminal.raw) if frame]
    assert len(frames) >= 2, terminal.raw
    assert all(frame.startswith("Downloading archive\u2026") for frame in frames), frames
    assert all(len(frame) <= 57 for frame in re.split(r"\r", terminal.text)), terminal.raw
    assert Screen(terminal.raw, 60).lines == []


def test_locale_without_utf8_gets_an_ascii_progress_line(program_env, scripted_server, tmp_path):
    """Under LC_ALL=C the line is ASCII, a path's other bytes shown escaped;
    standard output is the same bytes as in any locale."""
    body = tar_gz(bottle("inside") + [regular("inside/game.exe", os.urandom(3 * MIB))])
    install_records(scripted_server, body, len(body))
    bottles = tmp_path / "bottl\u00e9s"
    args = ("--server", scripted_server.url, "install", "game", "--bottles-dir", bottles)
    terminal = run_on_terminal(program_env, "vorlen-cli", *args, env_extra={"LC_ALL": "C"})
    assert terminal.status == 0, terminal.raw
    assert max(terminal.raw) < 0x80, terminal.raw
    assert any(frame.startswith("Downloading archive... ") for frame in terminal.drawn)
    assert any(frame.startswith("Extracting archive...") for frame in terminal.drawn)
    shown_path = str(bottles / "game").replace("\u00e9", "\\xc3\\xa9")
    assert terminal.drawn[-1] == ("Installing into %s..." % shown_path)[:97]
    assert terminal.screen == []
    installed = "Installed bottle 'game' to %s\n" % (bottles / "game")
    assert terminal.stdout.decode("utf-8").endswith(installed)
