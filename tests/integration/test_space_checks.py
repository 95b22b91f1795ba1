"""Space on small file systems: an install whose archive cannot fit in the
temporary directory fails at once with one line naming the place and how
to choose another, before anything is downloaded or written; one that just
fits succeeds; packing that fills the temporary directory says where it
packed and how to choose another place. Each small file system is a tmpfs of its own (mounting
needs root; the tests skip without it)."""

import json
import os
import re
import subprocess

import pytest

from archives import (bottle, directory, raw_directory, raw_hard_link_with_data, raw_regular,
                      raw_sparse, raw_tar_gz, regular, tar_gz)
from sample_bottles import make_sample_bottle
from scripted_server import Reply

pytestmark = pytest.mark.usefixtures("settings_file")

PROGRAMS = ["vorlen-cli", "client"]
MIB = 1 << 20


@pytest.fixture
def mount_small(tmp_path):
    """mount_small(mib) mounts a tmpfs of `mib` MiB at a new directory and
    returns its path; every mount is undone after the test."""
    mounted = []

    def mount(mib):
        path = tmp_path / ("small-%d" % len(mounted))
        path.mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % mib, "tmpfs",
                               str(path)], capture_output=True)
        if done.returncode != 0:
            pytest.skip("cannot mount a tmpfs here: %s"
                        % done.stderr.decode(errors="replace").strip())
        mounted.append(path)
        return path

    yield mount
    for path in mounted:
        subprocess.run(["umount", str(path)], check=True)


@pytest.fixture
def small_tmp(mount_small):
    """A 4 MiB tmpfs used as TMPDIR."""
    return mount_small(4)


def free_mb(path):
    info = os.statvfs(path)
    return "%.1f" % (info.f_bavail * info.f_frsize / MIB)


def serve_install(server, body, size_bytes):
    records = [{"id": 3, "name": "Game", "bottle_name": "game", "size_bytes": size_bytes}]
    server.route("GET", "/archives", Reply(200, json.dumps(records)))
    server.route("GET", "/archives/3/download", Reply(200, body))


def install(run, program, server, bottles, small_tmp):
    return run(program, "--server", server.url, "install", "game", "--bottles-dir", bottles,
               env_extra={"TMPDIR": str(small_tmp)})


def downloads_of(server):
    return [r.target for r in server.requests if r.target.endswith("/download")]


@pytest.mark.parametrize("program", PROGRAMS)
def test_archive_larger_than_the_temporary_directory_is_not_downloaded(
        run, scripted_server, small_tmp, tmp_path, program):
    free = free_mb(small_tmp)
    serve_install(scripted_server, b"never sent", 8 * MIB + MIB // 2)
    result = install(run, program, scripted_server, tmp_path / "bottles", small_tmp)
    assert result.status == 1, result
    assert result.out == ""
    assert result.err == ("Error: not enough space in %s for the archive: "
                          "8.5 MB needed, %s MB free; set TMPDIR to a directory with more room\n"
                          % (small_tmp, free))
    assert downloads_of(scripted_server) == []
    assert os.listdir(small_tmp) == []
    assert not (tmp_path / "bottles" / "game").exists()


# Sizes a record may carry that say nothing usable; the Content-Length of
# the download is checked instead.
UNUSABLE_SIZES = [("missing", None), ("negative", -1), ("text", "8388608"), ("fraction", 1.5)]


@pytest.mark.parametrize("case, size_bytes", UNUSABLE_SIZES, ids=[c for c, _ in UNUSABLE_SIZES])
def test_without_a_usable_recorded_size_the_download_is_checked(run, scripted_server, small_tmp,
                                                                tmp_path, case, size_bytes):
    free = free_mb(small_tmp)
    serve_install(scripted_server, bytes(8 * MIB), size_bytes)
    if size_bytes is None:
        records = [{"id": 3, "name": "Game", "bottle_name": "game"}]
        scripted_server.route("GET", "/archives", Reply(200, json.dumps(records)))
    result = install(run, "vorlen-cli", scripted_server, tmp_path / "bottles", small_tmp)
    assert result.status == 1, result
    assert result.out == ""
    assert re.fullmatch(re.escape("Error: not enough space in %s/bottle-install-" % small_tmp)
                        + r"[^/\s]+" + re.escape(" for the download: 8.0 MB needed, %s MB free; "
                                                 "set TMPDIR to a directory with more room\n"
                                                 % free), result.err), result
    assert os.listdir(small_tmp) == []


@pytest.mark.parametrize("program", PROGRAMS)
def test_install_that_just_fits_succeeds(run, scripted_server, small_tmp, tmp_path, program):
    """Archive and extracted tree together take most of the 4 MiB, and the
    Bottles directory lies on another file system, so the bottle is copied
    across (and that copy is checked too)."""
    content = os.urandom(1900 * 1024)
    body = tar_gz(bottle("inside") + [directory("inside/drive_c"),
                                      regular("inside/drive_c/game.exe", content)])
    assert 2 * len(body) > 0.9 * 4 * MIB
    serve_install(scripted_server, body, len(body))
    bottles = tmp_path / "bottles"
    result = install(run, program, scripted_server, bottles, small_tmp)
    assert result.status == 0, result
    assert result.err == ""
    assert result.out.endswith("Installed bottle 'game' to %s\n" % (bottles / "game"))
    assert (bottles / "game" / "drive_c" / "game.exe").read_bytes() == content
    assert os.listdir(small_tmp) == []


def test_packing_that_cannot_fit_in_the_temporary_directory_names_it(run, scripted_server,
                                                                    mount_small, tmp_path):
    """Checked before packing, against the most the archive can take."""
    small_tmp = mount_small(1)
    bottles = tmp_path / "bottles"
    bottles.mkdir()
    make_sample_bottle(bottles, "Game-Dir", exe_size=3 * MIB)
    result = run("vorlen-cli", "--server", scripted_server.url, "wizard-upload",
                 "--bottles-dir", bottles, input="1\n\n\n\n\n",
                 env_extra={"TMPDIR": str(small_tmp)})
    assert result.status == 1, result
    assert re.fullmatch(
        re.escape("Error: not enough space in %s for the archive: " % small_tmp)
        + r"4\.\d MB needed, " + re.escape("%s MB free; " % free_mb(small_tmp))
        + re.escape("set TMPDIR to a directory with more room\n"), result.err), result
    assert "Backup created" not in result.out
    assert scripted_server.requests == []
    assert os.listdir(small_tmp) == []


BOMB_BOTTLE = (raw_directory("bottle"), raw_regular("bottle/bottle.yml", b"Name: Game\n"),
               raw_regular("bottle/a"))
# Archives whose data is far more than their headers add up to; the room
# needed is counted from the data itself.
BOMBS = [
    ("sparse map holding more than its size",
     raw_tar_gz(*BOMB_BOTTLE, raw_sparse("bottle/s", 1024, 32))),
]


@pytest.mark.parametrize("case, body", BOMBS, ids=[c for c, _ in BOMBS])
def test_archive_expanding_beyond_its_headers_is_refused_before_writing(
        run, scripted_server, small_tmp, tmp_path, case, body):
    assert len(body) < MIB
    serve_install(scripted_server, body, len(body))
    result = install(run, "vorlen-cli", scripted_server, tmp_path / "bottles", small_tmp)
    assert result.status == 1, result
    assert result.out.startswith("Downloaded to %s/bottle-install-" % small_tmp)
    assert re.fullmatch(re.escape("Error: not enough space in %s/bottle-install-" % small_tmp)
                        + r"[^/\s]+/extract for the extracted archive: 32\.\d MB needed, "
                        r"\d+\.\d MB free; set TMPDIR to a directory with more room\n",
                        result.err), result
    assert os.listdir(small_tmp) == []
    assert not (tmp_path / "bottles" / "game").exists()


def test_hard_link_carrying_data_is_refused_before_its_room_is_counted(run, scripted_server,
                                                                       small_tmp, tmp_path):
    """A hard link's data is no part of the tree (the archive is refused for
    carrying it), so it never asks for room either."""
    body = raw_tar_gz(*BOMB_BOTTLE, raw_hard_link_with_data("bottle/b", "bottle/a",
                                                            bytes(32 * MIB)))
    assert len(body) < MIB
    serve_install(scripted_server, body, len(body))
    result = install(run, "vorlen-cli", scripted_server, tmp_path / "bottles", small_tmp)
    assert result.status == 1, result
    assert result.err == "Error: Archive holds a hard link that carries data: 'bottle/b'\n", result
    assert os.listdir(small_tmp) == []
    assert not (tmp_path / "bottles" / "game").exists()
