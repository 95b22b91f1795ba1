"""install and wizard-upload with the Bottles directory and TMPDIR on each
file system a user may have: ext4, XFS and btrfs (sparse images on loop
devices) and tmpfs, on one file system together or on two apart. Every row
runs as the system gives it and again where a container policy refuses
statx, openat2, renameat2 and copy_file_range. In each row a fresh install
gives the tree GNU tar gives, a replace never empties a folder bound into
the old bottle, and what wizard-upload packs unpacks, by GNU tar and by
install, to the bottle it was.

Mounting needs root; a file system that the kernel or the tools lack here
skips its rows with the reason."""

import os
import shutil
import subprocess
import types

import pytest

from conftest import HERE, PYTHON, program_path
from sample_bottles import make_sample_bottle
from test_install import NEW_BOTTLE, make_old_bottle, record, serve, snapshot, success_pattern
from test_install_file_systems import mounts_below

import refuse_calls

pytestmark = [pytest.mark.usefixtures("settings_file"),
              pytest.mark.skipif(os.geteuid() != 0, reason="mounting needs root")]

IMAGE_SIZE = 300 << 20  # XFS's smallest; sparse, so only what is written takes room
MKFS = {"ext4": ["mkfs.ext4", "-q", "-F"],
        "xfs": ["mkfs.xfs", "-q", "-f", "-K"],
        "btrfs": ["mkfs.btrfs", "-q", "-f"]}

# (file system of the Bottles directory, file system of TMPDIR); a pair of
# one name is one mounted file system holding both.
ROWS = [("ext4", "ext4"), ("xfs", "xfs"), ("xfs", "btrfs"), ("btrfs", "tmpfs"),
        ("tmpfs", "xfs"), ("tmpfs", "ext4")]
ROW_IDS = ["bottles %s, tmp %s" % (bottles, tmp) if bottles != tmp else "%s alone" % bottles
           for bottles, tmp in ROWS]

REFUSED = ["statx", "openat2", "renameat2", "copy_file_range"]
REFUSE = [PYTHON, str(HERE / "refuse_calls.py"), ",".join(REFUSED), "EPERM", "--"]
ALL_CALLS = pytest.param(False, id="all calls")
CALLS = [ALL_CALLS, pytest.param(True, id="newer calls refused", marks=pytest.mark.skipif(
    not refuse_calls.supported(), reason="x86-64 seccomp filter"))]


def run_tool(*command):
    """Runs a system tool; its status and its output, stderr folded in."""
    done = subprocess.run([str(part) for part in command], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    return done.returncode, done.stdout.decode(errors="replace").strip()


@pytest.fixture
def file_systems(tmp_path):
    """new(kind) mounts an empty file system of `kind` at a new directory
    below the test's directory and returns that directory; a kind the
    kernel or the tools here lack skips the test. At the end, whatever is
    mounted below the test's directory, wherever an install moved it, is
    unmounted deepest first, the loop devices are detached and the images
    deleted, whether the test passed or not."""
    loops, images = [], []

    def new(kind):
        point = tmp_path / ("%s-%d" % (kind, len(loops) + len(images) + 1))
        point.mkdir()
        if kind == "tmpfs":
            status, output = run_tool("mount", "-t", "tmpfs", "-o", "size=300m", "tmpfs", point)
            if status != 0:
                pytest.skip("cannot mount a tmpfs: %s" % output)
            return point
        if shutil.which(MKFS[kind][0]) is None:
            pytest.skip("%s is not installed" % MKFS[kind][0])
        image = point.with_suffix(".img")
        with open(image, "wb") as sparse:
            sparse.truncate(IMAGE_SIZE)
        images.append(image)
        status, output = run_tool(*MKFS[kind], image)
        if status != 0:
            pytest.skip("%s failed: %s" % (MKFS[kind][0], output))
        status, device = run_tool("losetup", "--find", "--show", image)
        if status != 0:
            pytest.skip("no loop device: %s" % device)
        loops.append(device)
        status, output = run_tool("mount", "-t", kind, device, point)
        if status != 0:
            pytest.skip("cannot mount %s here: %s" % (kind, output))
        return point

    yield new
    failures = []
    for point in mounts_below(tmp_path):
        if run_tool("umount", point)[0] != 0:
            status, output = run_tool("umount", "-l", point)
            if status != 0:
                failures.append(output)
    for device in loops:
        status, output = run_tool("losetup", "-d", device)
        if status != 0:
            failures.append(output)
    for image in images:
        image.unlink()
    assert failures == []


@pytest.fixture(params=ROWS, ids=ROW_IDS)
def areas(request, file_systems):
    """The row's places: `bottles` (a Bottles directory, not created) and
    `tmp` (an empty TMPDIR) on their file systems, and `beside`, a
    directory on the Bottles directory's file system outside it."""
    bottles_fs, tmp_fs = request.param
    bottles_root = file_systems(bottles_fs)
    tmp_root = bottles_root if tmp_fs == bottles_fs else file_systems(tmp_fs)
    (tmp_root / "tmp").mkdir()
    (bottles_root / "beside").mkdir()
    return types.SimpleNamespace(bottles=bottles_root / "bottles", tmp=tmp_root / "tmp",
                                 beside=bottles_root / "beside")


def vorlen(run, refused, areas, *args, **options):
    """vorlen-cli with `args`, TMPDIR in the row's place for it, under the
    filter that refuses the newer calls when `refused`."""
    command = [*REFUSE, program_path("vorlen-cli")] if refused else ["vorlen-cli"]
    return run(*command, *args, env_extra={"TMPDIR": str(areas.tmp)}, **options)


def gnu_tar_extract(archive, into):
    """The tree GNU tar extracts from `archive` into the new directory `into`,
    as root: owners, modes and times as stored. Any complaint fails."""
    into.mkdir()
    done = subprocess.run(["tar", "-xzf", archive, "-C", into], capture_output=True,
                          env={"LC_ALL": "C.UTF-8", "PATH": os.environ["PATH"]})
    assert done.returncode == 0 and done.stderr == b"", done
    return into


# Each refused call straight from Python: -1 and the errno.
PROBE = """
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
for call in (332, 437, 316, 326):
    print(libc.syscall(call, -1, None, None, None, None, None), ctypes.get_errno())
"""


@pytest.mark.skipif(not refuse_calls.supported(), reason="x86-64 seccomp filter")
def test_the_filter_refuses_the_newer_calls():
    filtered = subprocess.run(REFUSE + [PYTHON, "-c", PROBE], capture_output=True, text=True,
                              check=True)
    assert filtered.stdout == "-1 1\n" * len(REFUSED)


@pytest.mark.parametrize("refused", CALLS)
def test_fresh_install_gives_the_tree_gnu_tar_gives(run, scripted_server, areas, tmp_path,
                                                    refused):
    make_sample_bottle(tmp_path / "source", "Packed")
    archive = tmp_path / "game.tar.gz"
    status, output = run_tool("tar", "--format=pax", "--sparse", "-czf", archive,
                              "-C", tmp_path / "source", "Packed")
    assert status == 0, output
    serve(scripted_server, [record(1, "Game", "game")], {1: archive.read_bytes()})

    result = vorlen(run, refused, areas, "--server", scripted_server.url, "install", "game",
                    "--bottles-dir", areas.bottles)

    assert result.status == 0 and result.stderr == b"", result
    assert success_pattern(areas.tmp, 1, "game", areas.bottles / "game").fullmatch(result.out), \
        result
    assert os.listdir(areas.bottles) == ["game"]
    assert os.listdir(areas.tmp) == []
    by_tar = gnu_tar_extract(archive, areas.beside / "by-tar")
    assert snapshot(areas.bottles / "game") == snapshot(by_tar / "Packed")


def fill_saves(folder):
    """Saves of two games in `folder`, one a level down, with fixed times."""
    (folder / "Game A").mkdir()
    (folder / "Game A" / "slot1.sav").write_bytes(b"progress 1")
    (folder / "Game A" / "slot2.sav").write_bytes(os.urandom(70000))
    (folder / "settings.ini").write_text("[video]\nwidth=1920\n")
    os.symlink("Game A/slot1.sav", folder / "latest.sav")
    for path in (folder / "Game A" / "slot1.sav", folder / "Game A" / "slot2.sav",
                 folder / "settings.ini", folder / "Game A", folder):
        os.utime(path, (1650000000, 1650000000))


@pytest.mark.parametrize("refused", [ALL_CALLS, pytest.param(True, id="newer calls refused", marks=[
    pytest.mark.skipif(not refuse_calls.supported(), reason="x86-64 seccomp filter")])])
def test_replace_keeps_every_file_of_a_folder_bound_into_the_old_bottle(run, scripted_server,
                                                                       areas, refused):
    # The bound folder lies on the Bottles directory's own file system, so
    # only the mount, not the device, tells it apart from the bottle.
    make_old_bottle(areas.bottles / "game")
    shared = areas.bottles / "game" / "drive_c" / "users" / "shared"
    shared.mkdir(parents=True)
    saves = areas.beside / "saves"
    saves.mkdir()
    fill_saves(saves)
    before = snapshot(saves)
    status, output = run_tool("mount", "--bind", saves, shared)
    assert status == 0, output
    serve(scripted_server, [record(1, "Game", "game")], {1: NEW_BOTTLE})

    result = vorlen(run, refused, areas, "--server", scripted_server.url, "install", "game",
                    "--bottles-dir", areas.bottles, "--replace")

    assert snapshot(saves) == before
    assert result.status == 0, result
    assert success_pattern(areas.tmp, 1, "game", areas.bottles / "game").fullmatch(result.out), \
        result
    assert os.listdir(areas.bottles / "game") == ["bottle.yml"]
    assert (areas.bottles / "game" / "bottle.yml").read_text() == "Name: 'New'\n"
    left = [name for name in os.listdir(areas.bottles) if name != "game"]
    assert len(left) == 1, left
    # Exchanged, the scratch tree is the old bottle; set aside by two
    # renames, it holds the old bottle under its own name.
    old = areas.bottles / left[0] / "game" if refused else areas.bottles / left[0]
    moved = old / "drive_c" / "users" / "shared"
    assert result.err_lines == [
        "Warning: the replaced bottle is left at '%s': cannot remove '%s': another file system "
        "is mounted there; it is left as it is" % (areas.bottles / left[0], moved)], result
    assert snapshot(moved) == before
    assert os.listdir(areas.tmp) == []


@pytest.mark.parametrize("refused", CALLS)
def test_wizard_upload_packs_what_gnu_tar_and_install_unpack(run, archive_server, areas,
                                                            refused):
    source = make_sample_bottle(areas.bottles, "Game-Dir")

    result = vorlen(run, refused, areas, "--server", archive_server.url, "wizard-upload",
                    "--bottles-dir", areas.bottles, input="1\n\n\n\n\n")

    assert result.status == 0 and result.stderr == b"", result
    assert "\nBackup created: %s/Game-Dir-" % areas.tmp in result.out, result
    assert result.out.endswith("\nUploaded archive #1: Game: Remastered\n"), result
    assert os.listdir(areas.tmp) == []
    record_, = archive_server.records()
    archive = archive_server.data_dir / "files" / ("%d.bin" % record_["id"])
    by_tar = gnu_tar_extract(archive, areas.beside / "by-tar")
    assert os.listdir(by_tar) == ["Game-Dir"]
    assert snapshot(by_tar / "Game-Dir") == snapshot(source)

    installed = areas.beside / "installed"
    result = vorlen(run, refused, areas, "--server", archive_server.url, "install", "Game-Dir",
                    "--bottles-dir", installed)

    assert result.status == 0 and result.stderr == b"", result
    assert os.listdir(installed) == ["Game-Dir"]
    assert os.listdir(areas.tmp) == []
    assert snapshot(installed / "Game-Dir") == snapshot(by_tar / "Game-Dir")
