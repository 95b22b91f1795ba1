"""Systems whose /tmp is a tmpfs in RAM: with no TMPDIR, TEMP or TMP set,
an install's working area and a packed backup go to a temporary directory
on disk, so a bottle larger than /tmp installs and packs, and /tmp is left
as it was. A TMPDIR the user set is still followed, and one too small fails
with the room message before it is filled. Each program runs in a private
mount namespace with a small tmpfs on /tmp (root only)."""

import os
import re
import subprocess

import pytest

from archives import bottle, directory, regular, tar_gz
from conftest import program_path
from sample_bottles import make_sample_bottle
from scripted_server import Reply
from test_install import PROGRAMS, install, record, serve

pytestmark = [pytest.mark.usefixtures("settings_file"),
              pytest.mark.skipif(os.geteuid() != 0, reason="mounting needs root")]

MIB = 1 << 20
TMP_MIB = 4

# Mounts a TMP_MIB tmpfs on /tmp in a mount namespace of its own, leaves a
# file there as another program would, runs the program, and writes what
# /tmp then holds to $LISTING. Exit 97: the mount was refused.
IN_SMALL_TMP = """
mount -t tmpfs -o size=%dm tmpfs /tmp || exit 97
echo other > /tmp/other-program
"$@"
status=$?
ls -A /tmp > "$LISTING"
exit $status
""" % TMP_MIB


@pytest.fixture
def small_tmp_run(run, tmp_path):
    """small_tmp_run(program, *args, input=None, env_extra=None) runs a
    built program with a small tmpfs as /tmp and TMPDIR, TEMP and TMP unset;
    returns its Result and the names /tmp held when it ended."""
    listing = tmp_path / "tmp-listing"

    def run_in_small_tmp(program, *args, input=None, env_extra=None):
        result = run("unshare", "--mount", "--propagation", "private", "sh", "-c", IN_SMALL_TMP,
                     "sh", program_path(program), *args, input=input,
                     env_remove=("TMPDIR", "TEMP", "TMP"),
                     env_extra={"LISTING": str(listing), **(env_extra or {})})
        if result.status == 97:
            pytest.skip("cannot mount a tmpfs on /tmp here: %s" % result.err)
        return result, listing.read_text().split()

    return run_in_small_tmp


def var_tmp_leftovers():
    return {name for name in os.listdir("/var/tmp")
            if name.startswith("bottle-install-") or name.startswith(".vorlen-")}


@pytest.mark.parametrize("program", PROGRAMS)
def test_install_of_a_bottle_larger_than_tmp(small_tmp_run, scripted_server, tmp_path, program):
    content = os.urandom((TMP_MIB + 2) * MIB)
    body = tar_gz(bottle("inside") + [directory("inside/drive_c"),
                                      regular("inside/drive_c/game.bin", content)])
    serve(scripted_server, [record(1, "Game", "game")], {1: body})
    bottles = tmp_path / "bottles"
    before = var_tmp_leftovers()

    result, in_tmp = small_tmp_run(program, "--server", scripted_server.url, "install", "game",
                                   "--bottles-dir", bottles)

    assert result.status == 0, result
    assert re.fullmatch(re.escape("Downloaded to /var/tmp/bottle-install-") + r"[^/\n]+"
                        + re.escape("/archive-1.tar.gz\nInstalled bottle 'game' to %s\n"
                                    % (bottles / "game")), result.out), result
    assert (bottles / "game" / "drive_c" / "game.bin").read_bytes() == content
    assert in_tmp == ["other-program"]
    assert var_tmp_leftovers() == before


def test_packing_of_a_bottle_larger_than_tmp(small_tmp_run, archive_server, tmp_path):
    bottles = tmp_path / "bottles"
    bottles.mkdir()
    make_sample_bottle(bottles, "Game-Dir", exe_size=(TMP_MIB + 2) * MIB)

    result, in_tmp = small_tmp_run("vorlen-cli", "--server", archive_server.url, "wizard-upload",
                                   "--bottles-dir", bottles, input="1\n\n\n\n\n")

    assert result.status == 0, result
    assert re.search(r"^Backup created: /var/tmp/Game-Dir-\d{8}-\d{6}\.tar\.gz$", result.out,
                     re.MULTILINE), result
    assert result.out.endswith(": Game: Remastered\n"), result
    assert in_tmp == ["other-program"]
    assert not [name for name in os.listdir("/var/tmp") if name.startswith("Game-Dir-")]


def test_a_small_tmpdir_the_user_chose_is_followed_and_never_filled(run, scripted_server,
                                                                    tmp_path):
    """The archive's size is not announced: only the writes themselves can
    stop short of the reserve, and the room message names the place."""
    small = tmp_path / "small"
    small.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % TMP_MIB, "tmpfs",
                           str(small)], capture_output=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: %s" % done.stderr.decode(errors="replace"))
    try:
        body = tar_gz(bottle("inside") + [regular("inside/game.bin", os.urandom(8 * MIB))])
        records = [{"id": 1, "name": "Game", "bottle_name": "game"}]
        serve(scripted_server, records, {1: Reply(200, body, content_length=False)})
        result = install(run, "vorlen-cli", scripted_server.url, "game", tmp_path / "bottles",
                         env_extra={"TMPDIR": str(small)})
        assert result.status == 1, result
        assert re.fullmatch(re.escape("Error: not enough space in %s/bottle-install-" % small)
                            + r"[^/\s]+ for the download: \d+\.\d MB needed, \d+\.\d MB free"
                            r"(, of which 0\.1 MB stays free for other programs)?; "
                            r"set TMPDIR to a directory with more room\n", result.err), result
        assert "No space left" not in result.err
        assert os.listdir(small) == []
    finally:
        subprocess.run(["umount", str(small)], check=True)
