"""install checks the archive's members from the bytes its download writes,
on a thread beside it. An unsafe member stops the download at once: the
refusal comes without waiting for the rest, and prints what a refusal of a
whole download prints. Nothing is written, the working area goes, and a
download that breaks off on its own reports its own failure unless the
bytes that did arrive were refused. An interrupt while both run ends the
program by the signal, with nothing left behind."""

import os
import re
import signal

import pytest

from archives import bottle, regular, tar_gz
from conftest import start_held_install
from scripted_server import Reply, part_of

pytestmark = pytest.mark.usefixtures("settings_file")

PROGRAMS = ["vorlen-cli", "client"]

# Incompressible, so the archive is about this large and arrives in many pieces.
BULK = os.urandom(3 << 20)

UNSAFE_FIRST = tar_gz(bottle("inside") + [regular("inside/../../escaped", "x"),
                                          regular("inside/bulk.bin", BULK)])
SOUND = tar_gz(bottle("inside") + [regular("inside/bulk.bin", BULK)])
# The unsafe member and the first of the bulk after it, in whole compressed
# blocks: enough for the check to see the refused member.
PAST_THE_UNSAFE_MEMBER = 1 << 16
# 64 KiB every 10 ms: the download arrives in many pieces.
TRICKLE = (1 << 16, 0.01)


def serve(server, answer):
    server.route("GET", "/archives", Reply(200, '[{"id": 1, "name": "Game", "bottle_name": "game"}]',
                                           headers=[("Content-Type", "application/json")]))
    server.route("GET", "/archives/1/download", answer)


def left_behind(tmp_path):
    return [os.path.join(parent, name) for parent, dirs, files in os.walk(tmp_path)
            for name in dirs + files if name.startswith("bottle-install-") or ".vorlen-" in name
            or name == "escaped"]


def downloaded_line(tmp_dir):
    return re.compile(re.escape("Downloaded to %s/bottle-install-" % tmp_dir) + r"[^/\n]+"
                      + re.escape("/archive-1.tar.gz\n"))


def install(run, server, bottles):
    return run("vorlen-cli", "--server", server.url, "install", "game", "--bottles-dir", bottles)


# (case, download answer, whether the one error line is the unsafe-path refusal)
DAMAGED = [
    ("unsafe member, whole download", Reply(200, UNSAFE_FIRST, trickle=TRICKLE), True),
    # The refusal of what did arrive wins over the download breaking off later.
    ("unsafe member, download cut short",
     Reply(200, UNSAFE_FIRST, drop_after=PAST_THE_UNSAFE_MEMBER), True),
    ("sound archive, download cut short mid-member",
     Reply(200, SOUND, trickle=TRICKLE, drop_after=len(SOUND) // 2), False),
    ("sound archive, download cut short at once",
     Reply(200, SOUND, drop_after=100), False),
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
        if unsafe:
            # Printed as for any refused download, however early it stopped.
            assert downloaded_line(tmp_dir).fullmatch(result.out), (case, result)
        else:
            # The download's own failure, not the check's view of cut-off data.
            assert not re.search(r"archive|compressed|gzip", line, re.I), (case, result)
            assert result.out == "", (case, result)
        assert not bottles.exists() or os.listdir(bottles) == [], case
        assert os.listdir(tmp_dir) == [], case
        assert left_behind(tmp_path) == [], case


def test_an_unsafe_member_stops_the_download_without_waiting_for_the_rest(
        run, scripted_server, tmp_path, tmp_dir):
    bottles = tmp_path / "bottles"
    # The rest is held back until the client goes away: only a check that
    # stops the download lets the program end.
    held = Reply(200, UNSAFE_FIRST, pause_at=PAST_THE_UNSAFE_MEMBER)
    serve(scripted_server, held)
    result = install(run, scripted_server, bottles)
    assert result.status == 1, result
    assert result.err_lines == ["Error: Unsafe archive path detected."], result
    assert downloaded_line(tmp_dir).fullmatch(result.out), result
    download = [r for r in scripted_server.requests if "/download" in r.head.decode()]
    assert len(download) == 1
    assert os.listdir(tmp_dir) == []
    assert not bottles.exists() or os.listdir(bottles) == []
    assert left_behind(tmp_path) == []


@pytest.mark.parametrize("program", PROGRAMS)
def test_interrupt_while_checking_during_download(program_env, scripted_server, tmp_path,
                                                  tmp_dir, program):
    bottles = tmp_path / "bottles"
    # Half the archive sent, the rest held: the check has the first half
    # and waits for more, the download waits on the server.
    held = Reply(200, SOUND, pause_at=len(SOUND) // 2)
    serve(scripted_server, held)
    process = start_held_install(program, program_env, tmp_path, scripted_server.url, bottles,
                                 held)
    try:
        process.send_signal(signal.SIGINT)
        # Both threads stop: a check that cannot be stopped hangs here.
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == -signal.SIGINT, err
    assert out == b""
    assert os.listdir(tmp_dir) == []
    assert not bottles.exists() or os.listdir(bottles) == []
    assert left_behind(tmp_path) == []


def offering_ranges():
    return [("Accept-Ranges", "bytes"), ("ETag", '"v1"')]


def with_reserved_flags(archive):
    broken = bytearray(archive)
    broken[3] |= 0xe0  # flag bits no gzip member may set
    return bytes(broken)


# (case, archive, text of the one error line)
REFUSED_BEFORE_THE_BREAK = [
    ("unsafe member", UNSAFE_FIRST, "Unsafe archive path detected."),
    ("broken gzip data", with_reserved_flags(SOUND), "invalid gzip header"),
]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("case, archive, refusal", REFUSED_BEFORE_THE_BREAK,
                         ids=[row[0] for row in REFUSED_BEFORE_THE_BREAK])
def test_a_download_refused_before_it_broke_is_not_taken_up_again(
        run, scripted_server, tmp_path, tmp_dir, program, case, archive, refusal):
    bottles = tmp_path / "bottles"
    # The connection breaks after the refused bytes, and the server would
    # send the rest: only a program that asks the check first stops here.
    scripted_server.route("GET", "/archives", Reply(
        200, '[{"id": 1, "name": "Game", "bottle_name": "game"}]',
        headers=[("Content-Type", "application/json")]))
    scripted_server.add(
        Reply(200, archive, headers=offering_ranges(), drop_after=PAST_THE_UNSAFE_MEMBER),
        part_of(archive, PAST_THE_UNSAFE_MEMBER, headers=offering_ranges()))
    result = run(program, "--server", scripted_server.url, "install", "game", "--bottles-dir",
                 bottles)
    assert result.status == 1, result
    assert len(result.err_lines) == 1 and refusal in result.err_lines[0], result
    assert downloaded_line(tmp_dir).fullmatch(result.out), result
    downloads = [r for r in scripted_server.requests if r.target == "/archives/1/download"]
    assert len(downloads) == 1, downloads
    assert os.listdir(tmp_dir) == []
    assert not bottles.exists() or os.listdir(bottles) == []
    assert left_behind(tmp_path) == []
