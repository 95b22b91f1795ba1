"""install checks the archive's members while the download is still
writing it. Whatever the check finds before the last byte arrives, nothing
is written, the working area goes, and the failure reported is the one a
user can act on: the download's when the server broke off, else the check's.
An interrupt while both run ends the program by the signal, with nothing
left behind."""

import os
import re
import signal
import subprocess
import time

import pytest

from archives import bottle, regular, tar_gz
from conftest import program_path
from scripted_server import Reply

pytestmark = pytest.mark.usefixtures("settings_file")

PROGRAMS = ["vorlen-cli", "client"]

# Incompressible, so the archive is about this large and arrives in many pieces.
BULK = os.urandom(3 << 20)

UNSAFE_FIRST = tar_gz(bottle("inside") + [regular("inside/../../escaped", "x"),
                                          regular("inside/bulk.bin", BULK)])
SOUND = tar_gz(bottle("inside") + [regular("inside/bulk.bin", BULK)])
# 64 KiB every 10 ms: the check reads the file many times while it grows.
TRICKLE = (1 << 16, 0.01)


def serve(server, answer):
    server.route("GET", "/archives", Reply(200, '[{"id": 1, "name": "Game", "bottle_name": "game"}]',
                                           headers=[("Content-Type", "application/json")]))
    server.route("GET", "/archives/1/download", answer)


def left_behind(tmp_path):
    return [os.path.join(parent, name) for parent, dirs, files in os.walk(tmp_path)
            for name in dirs + files if name.startswith("bottle-install-") or ".vorlen-" in name
            or name == "escaped"]


# (case, download answer, whether the one error line is the unsafe-path refusal)
DAMAGED = [
    ("unsafe member, whole download", Reply(200, UNSAFE_FIRST, trickle=TRICKLE), True),
    ("unsafe member, download cut short",
     Reply(200, UNSAFE_FIRST, trickle=TRICKLE, drop_after=len(UNSAFE_FIRST) * 3 // 4), False),
    ("sound archive, download cut short mid-member",
     Reply(200, SOUND, trickle=TRICKLE, drop_after=len(SOUND) // 2), False),
]


@pytest.mark.parametrize("program", PROGRAMS)
def test_damage_found_while_downloading(run, scripted_server, tmp_path, tmp_dir, program):
    bottles = tmp_path / "bottles"
    for case, answer, unsafe in DAMAGED:
        # Each assertion names its row; a later route replaces the earlier one.
        serve(scripted_server, answer)
        result = run(program, "--server", scripted_server.url, "install", "game",
                     "--bottles-dir", bottles)
        assert result.status == 1, (case, result)
        assert len(result.err_lines) == 1, (case, result)
        line = result.err_lines[0]
        assert ("Unsafe archive path detected." in line) == unsafe, (case, result)
        if not unsafe:
            # The download's own failure, not the check's view of cut-off data.
            assert not re.search(r"archive|compressed|gzip", line, re.I), (case, result)
        assert "Installed" not in result.out, (case, result)
        assert not bottles.exists() or os.listdir(bottles) == [], case
        assert os.listdir(tmp_dir) == [], case
        assert left_behind(tmp_path) == [], case


def archive_size(tmp_dir):
    for parent, _, files in os.walk(tmp_dir):
        for name in files:
            if name.startswith("archive-"):
                try:
                    return os.path.getsize(os.path.join(parent, name))
                except FileNotFoundError:
                    return 0
    return 0


def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


@pytest.mark.parametrize("program", PROGRAMS)
def test_interrupt_while_checking_during_download(program_env, scripted_server, tmp_path,
                                                  tmp_dir, program):
    bottles = tmp_path / "bottles"
    # Slow enough that the download is still running when the signal comes.
    serve(scripted_server, Reply(200, SOUND, trickle=(1 << 14, 0.02)))
    process = subprocess.Popen(
        [str(program_path(program)), "--server", scripted_server.url, "install", "game",
         "--bottles-dir", str(bottles)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=program_env, cwd=tmp_path)
    try:
        deadline = time.monotonic() + 60
        while archive_size(tmp_dir) < (1 << 18) and process.poll() is None:
            assert time.monotonic() < deadline, "the download never got going"
            time.sleep(0.01)
        assert process.poll() is None, process.communicate()
        # The check runs beside the download.
        assert threads_of(process.pid) >= 2
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == -signal.SIGINT, err
    assert b"Installed" not in out
    assert os.listdir(tmp_dir) == []
    assert not bottles.exists() or os.listdir(bottles) == []
    assert left_behind(tmp_path) == []
