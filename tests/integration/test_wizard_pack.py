"""Packing as the upload wizard does it, into a temporary directory on a
file system too small for the archive."""

import re
import subprocess

import pytest

from sample_bottles import make_sample_bottle

pytestmark = pytest.mark.usefixtures("settings_file")


@pytest.fixture
def small_tmp(tmp_path):
    """A 1 MiB tmpfs, smaller than the archive of a sample bottle (2.5 MiB of
    noise); unmounted after the test."""
    path = tmp_path / "small"
    path.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs",
                              str(path)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: %s" % mounted.stderr.strip())
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=False)


@pytest.mark.parametrize("program", ["vorlen-cli", "client"])
def test_full_temporary_directory_fails_and_leaves_nothing(run, scripted_server, tmp_path,
                                                           small_tmp, program):
    bottles = tmp_path / "bottles"
    bottles.mkdir()
    make_sample_bottle(bottles, "Game-Dir")

    result = run(program, "--server", scripted_server.url, "wizard-upload",
                 "--bottles-dir", bottles, input="1\n\n\n\n\n",
                 env_extra={"TMPDIR": str(small_tmp)})

    assert result.status == 1, result
    assert re.fullmatch(
        r"Error: not enough space in %s for the archive: \d+\.\d MB needed, \d+\.\d MB free; "
        r"set TMPDIR to a directory with more room\n" % re.escape(str(small_tmp)),
        result.err), result
    assert result.out.endswith("\nCreating backup for Game-Dir...\n"), result
    assert list(small_tmp.iterdir()) == []
    assert scripted_server.requests == []
