"""install where a container policy answers openat2 and renameat2 with
EPERM, as seccomp profiles do with calls they do not know: the extraction
walks the tree one component at a time and the swap renames twice, and the
user sees the same output as anywhere else."""

import os
import subprocess

import pytest

from archives import pack_directory
from conftest import HERE, PYTHON, program_path
from sample_bottles import make_sample_bottle
from test_install import make_old_bottle, record, serve, snapshot, success_pattern

import refuse_calls

pytestmark = [pytest.mark.usefixtures("settings_file"),
              pytest.mark.skipif(not refuse_calls.supported(), reason="x86-64 seccomp filter")]

PROGRAMS = ["vorlen-cli", "client"]
REFUSE = [PYTHON, str(HERE / "refuse_calls.py"), "openat2,renameat2", "EPERM", "--"]

# Both calls straight from Python: -1 and the errno the kernel gives.
PROBE = """
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
print(libc.syscall(316, -100, b"/nonexistent-a", -100, b"/nonexistent-b", 0), ctypes.get_errno())
print(libc.syscall(437, -100, b"/nonexistent-a", None, 0), ctypes.get_errno())
"""


def test_the_filter_refuses_both_calls():
    plain = subprocess.run([PYTHON, "-c", PROBE], capture_output=True, text=True, check=True)
    filtered = subprocess.run(REFUSE + [PYTHON, "-c", PROBE], capture_output=True, text=True,
                              check=True)
    # Unfiltered, the kernel looks at the arguments (ENOENT, EINVAL);
    # filtered, the call never reaches it.
    assert plain.stdout == "-1 2\n-1 22\n"
    assert filtered.stdout == "-1 1\n-1 1\n"


@pytest.mark.parametrize("program", PROGRAMS)
def test_replace_where_both_calls_are_refused(run, scripted_server, tmp_path, tmp_dir, program):
    source = make_sample_bottle(tmp_path / "source", "Packed")
    bottles = tmp_path / "bottles"
    make_old_bottle(bottles / "game")
    serve(scripted_server, [record(1, "Game", "game")], {1: pack_directory(source, "Packed")})
    result = run(REFUSE[0], *REFUSE[1:], program_path(program), "--server", scripted_server.url,
                 "install", "game", "--bottles-dir", bottles, "--replace")
    assert result.status == 0, result
    assert success_pattern(tmp_dir, 1, "game", bottles / "game").fullmatch(result.out)
    assert result.stderr == b""
    assert snapshot(bottles / "game") == snapshot(source)
    assert os.listdir(bottles) == ["game"]
    assert os.listdir(tmp_dir) == []
