"""Memory of the programs reading large JSON answers: the archive list is
read one record at a time, so the peak follows the records kept (or the
rows of the table), never the answer's shape. The peak is the child's own
maximum resident set, as the kernel reports it when the child is reaped."""

import json
import os
import subprocess

import pytest

from conftest import PYTHON, program_path
from scripted_server import Reply

pytestmark = [
    pytest.mark.usefixtures("settings_file"),
    # Even with no freed memory held back, the sanitizers' shadow and
    # redzones put the peak above the limit (about 102 MiB measured), so
    # the bound is checked in the Release round only.
    pytest.mark.skipif(os.environ.get("VORLEN_SANITIZE") == "1",
                       reason="the sanitizers' shadow memory is part of the resident set"),
]

MIB = 1 << 20
PEAK_LIMIT_MIB = 96


# Runs the program from a fresh, small process: a child's peak counts what
# it held before exec, which for a child of this test process would be
# this process's own memory.
MEASURE = r"""
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as peak:
    peak.write(str(usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status) & 0xFF)
"""


def run_measured(program_env, tmp_path, program, *args):
    """Runs a program to the end; returns (status, stdout, stderr, peak MiB)."""
    peak_path = tmp_path / "peak"
    done = subprocess.run([PYTHON, "-c", MEASURE, str(peak_path), str(program_path(program)),
                           *map(str, args)], stdin=subprocess.DEVNULL, capture_output=True,
                          env=program_env, cwd=tmp_path, timeout=300)
    return done.returncode, done.stdout, done.stderr, int(peak_path.read_text()) / 1024


def empty_records(total_bytes):
    count = (total_bytes - 2) // 3
    return b"[" + b",".join([b"{}"] * count) + b"]"


def real_records(count):
    records = [{"id": i, "name": "Game number %d" % i, "bottle_name": "game-%d" % i,
                "description": "A saved bottle of a game, with its settings and saves.",
                "tags": ["gog", "rpg"], "arch": "win64", "runner": "soda-9.0-1",
                "windows_version": "win10", "size_bytes": 1234567890 + i,
                "created_at": "2024-05-01T12:00:00"}
               for i in range(count)]
    return json.dumps(records).encode()


@pytest.mark.parametrize("program", ["vorlen-cli", "client"])
def test_list_of_empty_records_fails_within_a_small_peak(program_env, scripted_server,
                                                        tmp_path, program):
    body = empty_records(20 * MIB)
    scripted_server.route("GET", "/archives", Reply(200, body))
    status, out, err, peak = run_measured(program_env, tmp_path, program,
                                          "--server", scripted_server.url, "list")
    assert (status, out, err) == (1, b"", b"Error: archive record without 'id'\n")
    assert peak < PEAK_LIMIT_MIB, "peak %.1f MiB" % peak


def test_list_of_a_hundred_thousand_records_within_a_small_peak(program_env, scripted_server,
                                                               tmp_path):
    body = real_records(100000)
    assert len(body) > 20 * MIB
    scripted_server.route("GET", "/archives", Reply(200, body))
    status, out, err, peak = run_measured(program_env, tmp_path, "vorlen-cli",
                                          "--server", scripted_server.url, "list")
    assert (status, err) == (0, b"")
    lines = out.decode().splitlines()
    assert len(lines) == 2 + 100000
    assert lines[-1].startswith("99999 Game number 99999")
    assert peak < PEAK_LIMIT_MIB, "peak %.1f MiB" % peak


def test_install_among_empty_records_fails_within_a_small_peak(program_env, scripted_server,
                                                              tmp_path):
    scripted_server.route("GET", "/archives", Reply(200, empty_records(20 * MIB)))
    status, out, err, peak = run_measured(program_env, tmp_path, "vorlen-cli",
                                          "--server", scripted_server.url, "install", "game",
                                          "--bottles-dir", tmp_path / "bottles")
    assert (status, out) == (1, b"")
    assert err == b"File error: No remote archive found for 'game'\n"
    assert peak < PEAK_LIMIT_MIB, "peak %.1f MiB" % peak
