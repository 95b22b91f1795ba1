"""Installs run as an ordinary user (nobody): restrictive directory modes
stored in an archive are applied only after everything below them is
written, in the extraction and in the copy across file systems alike, and a
"./" member never changes the working area's own mode. The program runs
under setpriv as nobody, with a home and a temporary directory of its own;
the temporary directory is a tmpfs of its own when the Bottles directory
must lie on another file system. Needs root to switch users and mount."""

import json
import os
import shutil
import stat
import subprocess
import tempfile

import pytest

from archives import bottle, directory, regular, tar_gz
from conftest import NO_PROXY, program_path, write_settings
from scripted_server import Reply

NOBODY = 65534
PROGRAMS = ["vorlen-cli", "client"]


@pytest.fixture
def nobody_area():
    """A directory owned by nobody, outside the test's own (which only root
    may enter); removed after the test, with anything mounted in it."""
    if os.geteuid() != 0:
        pytest.skip("switching to another user needs root")
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is not installed")
    area = tempfile.mkdtemp(prefix="vorlen-nobody-")
    os.chown(area, NOBODY, NOBODY)
    mounted = []

    def make(name, own_file_system=False):
        path = os.path.join(area, name)
        os.mkdir(path)
        if own_file_system:
            done = subprocess.run(["mount", "-t", "tmpfs", "-o",
                                   "size=64m,uid=%d,gid=%d" % (NOBODY, NOBODY), "tmpfs", path],
                                  capture_output=True)
            if done.returncode != 0:
                pytest.skip("cannot mount a tmpfs here: %s" % done.stderr.decode().strip())
            mounted.append(path)
        os.chown(path, NOBODY, NOBODY)
        return path

    yield make
    for path in mounted:
        subprocess.run(["umount", path], check=True)
    shutil.rmtree(area)


def run_as_nobody(program, *args, home, tmp):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TMPDIR": tmp,
           "LC_ALL": "C.UTF-8", **NO_PROXY}
    return subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                           "--clear-groups", str(program_path(program)), *map(str, args)],
                          stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=120)


# (case, members, the modes the installed bottle must have, below it)
MODE_CASES = [
    ("a directory of mode 0000",
     bottle() + [directory("bottle/locked", mode=0o000)],
     {"locked": 0o000}),
    ("a directory of mode 0500 with a file in it",
     bottle() + [directory("bottle/kept", mode=0o700), regular("bottle/kept/save.dat", "x"),
                 directory("bottle/kept", mode=0o500)],
     {"kept": 0o500, "kept/save.dat": 0o644}),
    ("a './' member of mode 0555, as tar -C dir . packs a read-only directory",
     [directory(".", mode=0o555), directory("./bottle", mode=0o755),
      regular("./bottle/bottle.yml", "Name: Game\n")],
     {"bottle.yml": 0o644}),
    ("a './' member of mode 0000",
     [directory(".", mode=0o000)] + bottle(),
     {"bottle.yml": 0o644}),
]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("across", [True, False], ids=["across file systems", "one file system"])
@pytest.mark.parametrize("case, members, modes", MODE_CASES, ids=[c[0] for c in MODE_CASES])
def test_restrictive_modes_install_as_an_ordinary_user(nobody_area, scripted_server, program,
                                                       across, case, members, modes):
    home = nobody_area("home")
    os.chown(write_settings(home), NOBODY, NOBODY)
    tmp = nobody_area("tmp", own_file_system=across)
    bottles = os.path.join(nobody_area("data"), "bottles")
    body = tar_gz(members)
    records = [{"id": 3, "name": "Game", "bottle_name": "game", "size_bytes": len(body)}]
    scripted_server.route("GET", "/archives", Reply(200, json.dumps(records)))
    scripted_server.route("GET", "/archives/3/download", Reply(200, body))
    result = run_as_nobody(program, "--server", scripted_server.url, "install", "game",
                           "--bottles-dir", bottles, home=home, tmp=tmp)
    assert result.returncode == 0, result
    target = os.path.join(bottles, "game")
    assert result.stdout.decode().endswith("Installed bottle 'game' to %s\n" % target), result
    assert result.stderr == b""
    for name, mode in modes.items():
        info = os.lstat(os.path.join(target, name))
        assert (info.st_uid, stat.S_IMODE(info.st_mode)) == (NOBODY, mode), name
    assert os.listdir(tmp) == []
