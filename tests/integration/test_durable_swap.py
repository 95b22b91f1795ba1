"""The order in which install makes a replacement durable, read from the
system calls it makes: the new tree is flushed to disk before it takes the
bottle's name, and the rename is on disk before anything of the old bottle
is deleted. A power cut at any point leaves one whole bottle. The
downloaded archive is deleted before that flush, which would otherwise write
all of it to disk only to delete it afterwards."""

import os
import shutil
import subprocess

import pytest

from conftest import program_path
from test_install import make_old_bottle, record, serve, NEW_BOTTLE

pytestmark = [pytest.mark.usefixtures("settings_file"),
              pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")]

CALLS = "syncfs,fsync,rename,renameat2,unlink,unlinkat"


def traced_install(program_env, tmp_path, url, bottles, *extra):
    """Runs install under strace; returns the traced calls in order, each
    as (name, line)."""
    trace = tmp_path / "trace.txt"
    # LeakSanitizer stops at exit with a fatal error when the process is
    # traced; in a sanitizer build the traced run does without it, the rest
    # of AddressSanitizer still watching.
    env = dict(program_env)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    done = subprocess.run(
        ["strace", "-f", "-qq", "-e", "trace=" + CALLS, "-o", str(trace),
         str(program_path("client")), "--server", url, "install", "game", "--bottles-dir",
         str(bottles), *extra],
        stdin=subprocess.DEVNULL, capture_output=True, env=env, cwd=tmp_path, timeout=120)
    if b"ptrace" in done.stderr and done.returncode != 0:
        pytest.skip("ptrace is not allowed here")
    assert done.returncode == 0, done.stderr
    calls = []
    for line in trace.read_text().splitlines():
        text = line.split(None, 1)[1] if line[:1].isdigit() else line
        calls.append((text.split("(", 1)[0], text))
    return calls


def first(calls, wanted, after=-1):
    return next(i for i, (name, line) in enumerate(calls) if i > after and wanted(name, line))


@pytest.mark.parametrize("replace", [False, True], ids=["new", "replace"])
def test_new_tree_is_on_disk_before_the_old_one_goes(program_env, scripted_server, tmp_path,
                                                     replace):
    bottles = tmp_path / "bottles"
    if replace:
        make_old_bottle(bottles / "game")
    serve(scripted_server, [record(1, "Game", "game")], {1: NEW_BOTTLE})
    calls = traced_install(program_env, tmp_path, scripted_server.url, bottles,
                           *(["--replace"] if replace else []))
    flag = "RENAME_EXCHANGE" if replace else "RENAME_NOREPLACE"
    flush = first(calls, lambda name, line: name == "syncfs")
    archive_gone = first(calls, lambda name, line: name in ("unlink", "unlinkat")
                         and "archive-1.tar.gz" in line)
    assert archive_gone < flush
    # The rename that gives the new tree the bottle's name (staging renames
    # it too, under scratch names, before the flush).
    swap = first(calls, lambda name, line: name == "renameat2" and flag in line
                 and '/game", ' in line)
    named = first(calls, lambda name, line: name == "fsync", after=swap)
    assert flush < swap < named
    if replace:
        # Everything deleted after the swap (the old bottle, then the
        # working area) is deleted once the new name is on disk.
        deletions = [i for i, (name, _) in enumerate(calls)
                     if i > swap and name in ("unlink", "unlinkat")]
        assert deletions and min(deletions) > named
    assert (bottles / "game" / "bottle.yml").read_text() == "Name: 'New'\n"
    assert os.listdir(bottles) == ["game"]
