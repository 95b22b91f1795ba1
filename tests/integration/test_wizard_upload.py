"""`wizard-upload` driven through standard input: the bottle list and its
number prompt, the four metadata prompts and their defaults, what the server
stores, and that the packed archive never outlives the run."""

import ctypes
import datetime
import os
import re
import select
import signal
import struct
import subprocess
import tarfile
import threading
import time

import pytest

from conftest import program_path
from sample_bottles import make_sample_bottle
from scripted_server import Reply

pytestmark = pytest.mark.usefixtures("settings_file")

# Local time seen by the programs: UTC+05:45 (POSIX TZ strings count west
# of Greenwich as positive), so a stamp taken in UTC cannot pass.
TZ = "XYZ-5:45"
TZ_OFFSET = datetime.timezone(datetime.timedelta(hours=5, minutes=45))

SMALL = 4096  # size of game.exe in bottles whose contents are not under test


@pytest.fixture
def bottles(tmp_path):
    """A private Bottles data directory with two bottles, listed in this
    order: "Game-Dir" (every detail) and "Tool" (no Arch, no Name), beside a
    directory without bottle.yml and a plain file, which are not bottles."""
    root = tmp_path / "bottles"
    root.mkdir()
    make_sample_bottle(root, "Game-Dir", exe_size=SMALL)
    make_sample_bottle(root, "Tool", name=None, arch=None, runner="wine-9.0",
                       windows="win7", exe_size=SMALL)
    (root / "Downloads").mkdir()
    (root / "notes.txt").write_text("not a bottle\n")
    return root


LIST = ("Available local bottles:\n"
        "  1. Game-Dir (arch=win64, runner=soda-9.0-1, windows=win10)\n"
        "  2. Tool (arch=-, runner=wine-9.0, windows=win7)\n")
SELECT = "Select a bottle number: "
PROMPTS_GAME = ("Archive name [Game: Remastered]: Bottle name [Game-Dir]: "
                "Description [Backup of Game: Remastered]: Tags [bottles,backup]: ")
PROMPTS_TOOL = ("Archive name [Tool]: Bottle name [Tool]: "
                "Description [Backup of Tool]: Tags [bottles,backup]: ")


def wizard(run, server_url, bottles_dir, answers, program="vorlen-cli"):
    return run(program, "--server", server_url, "wizard-upload", "--bottles-dir", bottles_dir,
               input=answers, env_extra={"TZ": TZ})


def local_now():
    return datetime.datetime.now(TZ_OFFSET).replace(tzinfo=None, microsecond=0)


@pytest.mark.parametrize("program", ["vorlen-cli", "client"])
def test_enter_everywhere_uploads_the_defaults(run, archive_server, bottles, tmp_dir, program):
    before = local_now()
    result = wizard(run, archive_server.url, bottles, "1\n\n\n\n\n", program)
    after = local_now()
    assert result.status == 0 and result.stderr == b"", result

    match = re.fullmatch(
        re.escape(LIST + SELECT + PROMPTS_GAME + "\nCreating backup for Game-Dir...\n"
                  "Backup created: %s/" % tmp_dir)
        + r"(Game-Dir-(\d{8}-\d{6})\.tar\.gz)\n"
        + re.escape("Uploaded archive #1: Game: Remastered\n"), result.out)
    assert match, result
    file_name, stamp = match.groups()
    assert before <= datetime.datetime.strptime(stamp, "%Y%m%d-%H%M%S") <= after

    record, = archive_server.records()
    assert record == {"id": 1, "name": "Game: Remastered", "bottle_name": "Game-Dir",
                      "description": "Backup of Game: Remastered", "tags": "bottles,backup",
                      "arch": "win64", "runner": "soda-9.0-1", "windows_version": "win10",
                      "file_name": file_name, "size_bytes": record["size_bytes"]}
    assert list(tmp_dir.iterdir()) == []

    # What went up is the bottle, packed under its directory name.
    with tarfile.open(archive_server.data_dir / "files" / "1.bin", "r:gz") as archive:
        members = archive.getmembers()
    assert members[0].name == "Game-Dir" and members[0].isdir()
    names = {member.name: member for member in members}
    assert names["Game-Dir/bottle.yml"].isfile()
    assert names["Game-Dir/dosdevices/z:"].issym()
    assert names["Game-Dir/dosdevices/z:"].linkname == "/"
    assert all(name == "Game-Dir" or name.startswith("Game-Dir/") for name in names)


def fields(name, bottle_name, description, tags, arch, runner, windows):
    return {"name": name, "bottle_name": bottle_name, "description": description, "tags": tags,
            "arch": arch, "runner": runner, "windows_version": windows}


GAME_DEFAULTS = fields("Game: Remastered", "Game-Dir", "Backup of Game: Remastered",
                       "bottles,backup", "win64", "soda-9.0-1", "win10")

# (case, answers, prompts shown, fields the server stores)
ANSWERS = [
    ("answers of spaces and tabs take the defaults", "1\n   \n\t\n \t \n  \n", PROMPTS_GAME,
     GAME_DEFAULTS),
    ("answers are trimmed", "1\n  My Game  \n my-game\nA save: before the boss \n gog,rpg \n",
     PROMPTS_GAME, fields("My Game", "my-game", "A save: before the boss", "gog,rpg", "win64",
                          "soda-9.0-1", "win10")),
    ("missing Name and Arch: directory name and a dash", "2\n\n\n\n\n", PROMPTS_TOOL,
     fields("Tool", "Tool", "Backup of Tool", "bottles,backup", "-", "wine-9.0", "win7")),
    ("non-ASCII answers", "2\nSpi\u00eble\n\n\u00fcber\n\n", PROMPTS_TOOL,
     fields("Spi\u00eble", "Tool", "\u00fcber", "bottles,backup", "-", "wine-9.0", "win7")),
    ("last answer without a line break", "1\n\n\n\nmine", PROMPTS_GAME,
     dict(GAME_DEFAULTS, tags="mine")),
]


@pytest.mark.parametrize("case, answers, prompts, stored", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_answers_reach_the_server(run, archive_server, bottles, tmp_dir, case, answers, prompts,
                                  stored):
    result = wizard(run, archive_server.url, bottles, answers)
    assert result.status == 0 and result.stderr == b"", result
    assert result.out.startswith(LIST + SELECT + prompts + "\nCreating backup for "), result
    record, = archive_server.records()
    assert {key: record[key] for key in stored} == stored
    assert result.out.endswith("Uploaded archive #1: %s\n" % stored["name"]), result
    assert list(tmp_dir.iterdir()) == []


INVALID = "Please enter a valid number.\n"
OUT_OF_RANGE = "Choice out of range.\n"

# (case, answers to the number prompt, what each wrong one prints, bottle picked)
CHOICES = [
    ("letters", ["abc", "1"], [INVALID], "Game-Dir"),
    ("empty answer", ["", "2"], [INVALID], "Tool"),
    ("sign alone", ["+", "-", "1"], [INVALID, INVALID], "Game-Dir"),
    ("decimal and two numbers", ["1.0", "1 2", "1"], [INVALID, INVALID], "Game-Dir"),
    ("zero", ["0", "1"], [OUT_OF_RANGE], "Game-Dir"),
    ("negative", ["-1", "2"], [OUT_OF_RANGE], "Tool"),
    ("one above the count", ["3", "2"], [OUT_OF_RANGE], "Tool"),
    ("40 digits", ["1" * 40, "9" * 40, "-" + "1" * 40, "1"], [OUT_OF_RANGE] * 3, "Game-Dir"),
    ("2**64 + 1 does not wrap to 1", ["18446744073709551617", "2"], [OUT_OF_RANGE], "Tool"),
    ("leading plus", ["+1"], [], "Game-Dir"),
    ("surrounded by spaces", [" 2 "], [], "Tool"),
    ("leading zeros and a tab", ["\t002"], [], "Tool"),
    ("mixed, list not shown again", ["x", "0", " +2 "], [INVALID, OUT_OF_RANGE], "Tool"),
]


@pytest.mark.parametrize("case, answers, messages, picked", CHOICES, ids=[c[0] for c in CHOICES])
def test_number_prompt(run, scripted_server, bottles, tmp_dir, case, answers, messages, picked):
    # Input ends at the first metadata prompt, whose default tells the pick.
    result = wizard(run, scripted_server.url, bottles, "".join(a + "\n" for a in answers))
    first = "Archive name [%s]: " % ("Game: Remastered" if picked == "Game-Dir" else picked)
    assert result.out == LIST + SELECT + "".join(m + SELECT for m in messages) + first, result
    assert result.status == 1 and len(result.err_lines) == 1, result
    assert scripted_server.requests == [] and list(tmp_dir.iterdir()) == []


@pytest.mark.parametrize("answered", range(5),
                         ids=["at the number", "at the archive name", "at the bottle name",
                              "at the description", "at the tags"])
def test_end_of_input_at_each_prompt(run, scripted_server, bottles, tmp_dir, answered):
    result = wizard(run, scripted_server.url, bottles, "1\n" * answered)
    assert result.status == 1, result
    assert len(result.err_lines) == 1 and result.err_lines[0], result
    assert (LIST + SELECT + PROMPTS_GAME).startswith(result.out), result
    assert "Creating backup" not in result.out
    assert scripted_server.requests == [] and list(tmp_dir.iterdir()) == []


def test_failed_upload_to_a_refused_port_removes_the_archive(run, refused_url, bottles, tmp_dir):
    result = wizard(run, refused_url, bottles, "1\n\n\n\n\n")
    assert result.status == 1, result
    assert result.err == "Connection error: [Errno 111] Connection refused\n", result
    assert "\nBackup created: %s/Game-Dir-" % tmp_dir in result.out, result
    assert "Uploaded" not in result.out
    assert list(tmp_dir.iterdir()) == []


def test_server_error_removes_the_archive(run, scripted_server, bottles, tmp_dir):
    scripted_server.add(Reply(500, "Disk full on the server"))
    result = wizard(run, scripted_server.url, bottles, "2\n\n\n\n\n")
    assert result.status == 1, result
    assert result.err == "HTTP 500: Disk full on the server\n", result
    request, = scripted_server.requests
    assert request.request_line == "POST /archives HTTP/1.1" and request.complete
    assert b'name="arch"\r\n\r\n-\r\n' in request.body
    assert b'filename="Tool-' in request.body
    assert list(tmp_dir.iterdir()) == []


class RewriteAtEachRead:
    """Writes one of two texts over the start of the file at `path`, in
    turn, at each read a process makes of it, before that read goes on, so
    no two reads of it agree: fanotify's permission events hold the reader
    at that point until the test answers, on any machine. The writes go
    through a descriptor held open meanwhile, as a running program holds
    its file. Needs the right to watch (root) and a kernel with permission
    events."""

    FAN_CLOEXEC, FAN_CLASS_CONTENT, FAN_MARK_ADD = 0x1, 0x4, 0x1
    FAN_ACCESS_PERM, FAN_ALLOW, AT_FDCWD = 0x20000, 0x1, -100
    EVENT = struct.Struct("IBBHQii")  # fanotify_event_metadata

    def __init__(self, path, texts):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                                       ctypes.c_char_p]
        self.fd = libc.fanotify_init(self.FAN_CLOEXEC | self.FAN_CLASS_CONTENT, os.O_RDONLY)
        if self.fd < 0:
            pytest.skip("no fanotify here: %s" % os.strerror(ctypes.get_errno()))
        if libc.fanotify_mark(self.fd, self.FAN_MARK_ADD, self.FAN_ACCESS_PERM, self.AT_FDCWD,
                              os.fsencode(path)) != 0:
            error = ctypes.get_errno()
            os.close(self.fd)
            pytest.skip("no fanotify permission events here: %s" % os.strerror(error))
        self.writer = os.open(path, os.O_WRONLY | os.O_CLOEXEC)
        self.texts, self.writes = texts, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._answer)
        self.thread.start()

    def _answer(self):
        while not self.stop.is_set():
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                continue
            events = os.read(self.fd, 4096)
            while events:
                length, _, _, _, _, event_fd, _ = self.EVENT.unpack_from(events)
                os.pwrite(self.writer, self.texts[self.writes % len(self.texts)], 0)
                self.writes += 1
                os.write(self.fd, struct.pack("iI", event_fd, self.FAN_ALLOW))
                os.close(event_fd)
                events = events[length:]

    def close(self):
        self.stop.set()
        self.thread.join()
        os.close(self.fd)
        os.close(self.writer)


def test_file_rewritten_while_packed_fails_and_uploads_nothing(run, scripted_server, bottles,
                                                               tmp_dir):
    exe = bottles / "Game-Dir" / "drive_c" / "Program Files" / "Game" / "game.exe"
    change = RewriteAtEachRead(exe, [b"written while packed", b"WRITTEN WHILE PACKED"])
    try:
        result = wizard(run, scripted_server.url, bottles, "1\n\n\n\n\n")
    finally:
        change.close()
    assert change.writes > 0
    assert result.status == 1, result
    assert result.err == ("Error: cannot read '%s': the file changed while it was packed\n"
                          % exe), result
    assert result.out.endswith("\nCreating backup for Game-Dir...\n"), result
    assert scripted_server.requests == [] and list(tmp_dir.iterdir()) == []


# (case, the --bottles-dir value, as shown)
NO_BOTTLES = [
    ("missing", "{tmp}/bottles", "{tmp}/bottles"),
    ("empty", "{tmp}/bottles/", "{tmp}/bottles"),
    ("no bottle.yml in any subdirectory", "{tmp}//bottles/./", "{tmp}/bottles"),
    ("relative", "./bottles//", "bottles"),
]


@pytest.mark.parametrize("program", ["vorlen-cli", "client"])
@pytest.mark.parametrize("make, given, shown", NO_BOTTLES, ids=[n[0] for n in NO_BOTTLES])
def test_no_bottles(run, scripted_server, tmp_path, tmp_dir, program, make, given, shown):
    root = tmp_path / "bottles"
    if make != "missing":
        root.mkdir()
    if make == "no bottle.yml in any subdirectory":
        (root / "Empty").mkdir()
        (root / "bottle.yml").write_text("Name: not in a bottle\n")
    result = run(program, "--server", scripted_server.url, "wizard-upload", "--bottles-dir",
                 given.format(tmp=tmp_path), input="1\n")
    assert result.status == 0 and result.stderr == b"", result
    assert result.out == "No local bottles found in %s\n" % shown.format(tmp=tmp_path)
    assert scripted_server.requests == [] and list(tmp_dir.iterdir()) == []


def read_until(stream, wanted, limit=60):
    """Reads the child's output until it ends with `wanted`; returns it all."""
    seen = b""
    deadline = time.monotonic() + limit
    while not seen.endswith(wanted):
        left = deadline - time.monotonic()
        assert left > 0, "no prompt %r; output so far %r" % (wanted, seen)
        ready, _, _ = select.select([stream], [], [], left)
        if ready:
            piece = os.read(stream.fileno(), 4096)
            assert piece, "output ended before %r; got %r" % (wanted, seen)
            seen += piece
    return seen


@pytest.mark.parametrize("answers, prompt", [
    (b"", SELECT),
    (b"1\n\n\n\n", "Tags [bottles,backup]: "),
], ids=["at the number", "at the tags"])
def test_interrupt_at_a_prompt(program_env, scripted_server, bottles, tmp_dir, answers, prompt):
    child = subprocess.Popen(
        [str(program_path("vorlen-cli")), "--server", scripted_server.url, "wizard-upload",
         "--bottles-dir", str(bottles)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=program_env)
    try:
        child.stdin.write(answers)
        child.stdin.flush()
        read_until(child.stdout, prompt.encode())
        child.send_signal(signal.SIGINT)
        status = child.wait(timeout=60)
        rest, err = child.stdout.read(), child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdin.close()
        child.stdout.close()
        child.stderr.close()
    # Ended by the signal itself, so a shell loop around the program stops
    # too; the prompt's line is ended first, so the shell's prompt does not
    # land after the question.
    assert status == -signal.SIGINT
    assert (rest, err) == (b"\n", b"")
    assert scripted_server.requests == [] and list(tmp_dir.iterdir()) == []


def test_ctrl_c_stops_a_shell_loop_over_bottles(program_env, scripted_server, bottles, tmp_dir):
    # Ctrl-C reaches the whole foreground group. The shell only stops its
    # loop when the program died by the signal, not when it merely exited
    # with status 130.
    loop = ('for round in 1 2; do "$0" --server "$1" wizard-upload --bottles-dir "$2"; '
            'echo "after round $round"; done')
    # The shell starts with Ctrl-C's default action, as an interactive
    # user's does, even where the test runner was started ignoring it.
    child = subprocess.Popen(
        ["env", "--default-signal=INT", "bash", "-c", loop, str(program_path("vorlen-cli")),
         scripted_server.url, str(bottles)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=program_env,
        start_new_session=True)
    try:
        read_until(child.stdout, SELECT.encode())
        os.killpg(child.pid, signal.SIGINT)
        status = child.wait(timeout=60)
        rest = child.stdout.read()
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
        child.stdin.close()
        child.stdout.close()
        child.stderr.close()
    assert status == -signal.SIGINT
    assert b"after round" not in rest
    assert scripted_server.requests == [] and list(tmp_dir.iterdir()) == []
