"""What an install or a wizard-upload killed outright (SIGKILL, the OOM
killer) leaves in TMPDIR, and the next run that removes it: only leftovers
of this user whose process has ended, never a working area or an archive
still in use (however old, whatever its name says), never through a link,
never a file of the user's that merely looks like ours."""

import fcntl
import json
import os
import re
import subprocess

import pytest

from conftest import program_path, start_held_install, wait_for_server
from scripted_server import Reply
from test_install import NEW_BOTTLE, record, serve

pytestmark = pytest.mark.usefixtures("settings_file")

PROGRAMS = ["vorlen-cli", "client"]
GZIP = [("Content-Type", "application/gzip")]


def areas(tmp_dir):
    return sorted(name for name in os.listdir(tmp_dir) if name.startswith("bottle-install-"))


def install(run, url, reference, bottles, program="vorlen-cli"):
    return run(program, "--server", url, "install", reference, "--bottles-dir", bottles)


class Held:
    """An flock held by the test on `path`, as a running program holds its
    own: the mark of something in use."""

    def __init__(self, path):
        flags = os.O_RDONLY | (os.O_DIRECTORY if path.is_dir() else 0)
        self.fd = os.open(path, flags)
        fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def release(self):
        os.close(self.fd)


@pytest.mark.parametrize("program", PROGRAMS)
def test_next_install_removes_what_a_killed_install_left(program_env, run, scripted_server,
                                                         tmp_path, tmp_dir, program):
    bottles = tmp_path / "bottles"
    held = Reply(200, NEW_BOTTLE, headers=GZIP, pause_at=len(NEW_BOTTLE) // 2)
    serve(scripted_server, [record(1, "Game", "game"), record(2, "Tool", "tool")],
          {1: held, 2: NEW_BOTTLE})
    process = start_held_install(program, program_env, tmp_path, scripted_server.url, bottles,
                                 held)
    try:
        process.kill()
        process.communicate(timeout=60)
    finally:
        held.resume.set()
        if process.poll() is None:
            process.kill()
            process.communicate()
    # The area was made before the download was asked for; whether the
    # first bytes reached the archive file before the kill does not matter.
    left, = areas(tmp_dir)
    assert "extract" in os.listdir(tmp_dir / left)

    result = install(run, scripted_server.url, "tool", bottles, program)
    assert result.status == 0, result
    assert os.listdir(tmp_dir) == []
    assert sorted(os.listdir(bottles)) == ["tool"]


def test_working_area_in_use_is_never_removed(run, scripted_server, tmp_path, tmp_dir):
    bottles = tmp_path / "bottles"
    serve(scripted_server, [record(1, "Game", "game"), record(2, "Tool", "tool")],
          {1: NEW_BOTTLE, 2: NEW_BOTTLE})
    live = tmp_dir / "bottle-install-live01"
    live.mkdir(mode=0o700)
    (live / "archive-9.tar.gz").write_bytes(b"still downloading")
    # Old as the hills: age says nothing about whether it is in use.
    os.utime(live, (0, 0))
    # Look-alikes that are not working areas of this user's programs: a
    # link to a directory with a matching name, and a plain file.
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious").write_text("keep")
    (tmp_dir / "bottle-install-link01").symlink_to(outside)
    (tmp_dir / "bottle-install-file01").write_text("a file")
    others = []
    if os.geteuid() == 0:
        other = tmp_dir / "bottle-install-other"
        other.mkdir()
        os.chown(other, 54321, 54321)
        others = [other.name]

    held = Held(live)
    try:
        result = install(run, scripted_server.url, "game", bottles)
        assert result.status == 0, result
        assert (live / "archive-9.tar.gz").read_bytes() == b"still downloading"
    finally:
        held.release()
    assert areas(tmp_dir) == sorted(["bottle-install-file01", "bottle-install-link01",
                                     "bottle-install-live01"] + others)

    # Once its process is gone the area is a leftover like any other.
    result = install(run, scripted_server.url, "tool", bottles)
    assert result.status == 0, result
    assert areas(tmp_dir) == sorted(["bottle-install-file01", "bottle-install-link01"] + others)
    assert (outside / "precious").read_text() == "keep"


def test_next_wizard_upload_removes_what_a_killed_packing_left(run, archive_server, tmp_path,
                                                               tmp_dir):
    bottles = tmp_path / "bottles"
    bottles.mkdir()
    (bottles / "Game").mkdir()
    (bottles / "Game" / "bottle.yml").write_text("Name: Game\n")
    abandoned = tmp_dir / ".vorlen-packing-Game-20260101-000000.tar.gz.Ab12Cd"
    abandoned.write_bytes(b"\x1f\x8b half an archive")
    in_use = tmp_dir / ".vorlen-packing-Tool-20260101-000000.tar.gz.Ef34Gh"
    in_use.write_bytes(b"\x1f\x8b being written")
    outside = tmp_path / "outside.txt"
    outside.write_text("keep")
    link = tmp_dir / ".vorlen-packing-link.Ij56Kl"
    link.symlink_to(outside)

    held = Held(in_use)
    try:
        result = run("vorlen-cli", "--server", archive_server.url, "wizard-upload",
                     "--bottles-dir", bottles, input="1\n\n\n\n\n")
    finally:
        held.release()
    assert result.status == 0, result
    assert result.out.endswith("Uploaded archive #1: Game\n"), result
    assert sorted(os.listdir(tmp_dir)) == sorted([in_use.name, link.name])
    assert outside.read_text() == "keep"


def archives(tmp_dir, directory):
    return sorted(name for name in os.listdir(tmp_dir)
                  if re.fullmatch(re.escape(directory) + r"-\d{8}-\d{6}\.tar\.gz", name))


def uploaded(record_id, name):
    return Reply(201, json.dumps({"id": record_id, "name": name}),
                 headers=[("Content-Type", "application/json")])


def test_next_wizard_upload_removes_the_archive_of_a_killed_upload(program_env, run,
                                                                   scripted_server, tmp_path,
                                                                   tmp_dir):
    bottles = tmp_path / "bottles"
    for directory in ("Game", "Tool"):
        (bottles / directory).mkdir(parents=True)
        (bottles / directory / "bottle.yml").write_text("Name: %s\n" % directory)
    # The user's own file of an archive's name and shape: never ours to take.
    mine = tmp_dir / "Game-20260101-000000.tar.gz"
    mine.write_bytes(b"\x1f\x8b the user's own backup")
    # The first upload's answer comes with its head only, the body held
    # back: the upload attempt is still under way while the test acts.
    answer = json.dumps({"id": 1, "name": "Game"}).encode()
    held = Reply(201, answer, headers=[("Content-Type", "application/json")], pause_at=0)
    scripted_server.add(held, uploaded(2, "Tool"), uploaded(3, "Tool"))
    command = [str(program_path("vorlen-cli")), "--server", scripted_server.url, "wizard-upload",
               "--bottles-dir", str(bottles)]
    (tmp_path / "answers").write_bytes(b"1\n\n\n\n\n")
    with open(tmp_path / "answers", "rb") as answers:
        first = subprocess.Popen(command, stdin=answers, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=program_env, cwd=tmp_path)
    try:
        wait_for_server(first, held.paused, "the upload's answer held back")
        live, = [name for name in archives(tmp_dir, "Game") if name != mine.name]
        content = (tmp_dir / live).read_bytes()

        # Another run while the upload is under way leaves its archive alone.
        second = run("vorlen-cli", "--server", scripted_server.url, "wizard-upload",
                     "--bottles-dir", bottles, input="2\n\n\n\n\n")
        assert second.status == 0, second
        assert (tmp_dir / live).read_bytes() == content

        first.kill()
        first.communicate(timeout=60)
    finally:
        held.resume.set()
        if first.poll() is None:
            first.kill()
            first.communicate()
    assert live in os.listdir(tmp_dir)

    # Once its process is gone, the next run removes it, and only it.
    third = run("vorlen-cli", "--server", scripted_server.url, "wizard-upload",
                "--bottles-dir", bottles, input="2\n\n\n\n\n")
    assert third.status == 0, third
    assert os.listdir(tmp_dir) == [mine.name]
    assert mine.read_bytes() == b"\x1f\x8b the user's own backup"
