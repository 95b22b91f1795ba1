"""install where file systems meet: a folder of another file system mounted
inside the bottle being replaced (a shared saves folder bound into
drive_c, a tmpfs) is never emptied, and a working area on another file
system than the Bottles directory gives the tree one file system gives.
Mounting and owning files for others need root; the tests are skipped
without it."""

import os
import pathlib
import stat
import subprocess

import pytest

from conftest import HERE, PYTHON, program_path
from test_install import (PROGRAMS, install, make_old_bottle, record, serve, success_pattern,
                          NEW_BOTTLE)

import refuse_calls

pytestmark = [pytest.mark.usefixtures("settings_file"),
              pytest.mark.skipif(os.geteuid() != 0, reason="mounting needs root")]


def mounts_below(root):
    """The mount points below `root`, deepest first."""
    root = os.path.realpath(root)
    points = []
    with open("/proc/self/mountinfo", encoding="utf-8") as mountinfo:
        for line in mountinfo:
            point = line.split()[4].encode().decode("unicode_escape")
            if point.startswith(root + "/"):
                points.append(point)
    return sorted(points, key=len, reverse=True)


@pytest.fixture
def mount(tmp_path):
    """mount(*args) runs mount(8) with `args`, skipping the test when it is
    refused. Whatever is mounted below the test's directory, wherever the
    install moved it, is unmounted at the end."""

    def mount_it(*args):
        done = subprocess.run(["mount", *map(str, args)], capture_output=True)
        if done.returncode != 0:
            pytest.skip("cannot mount here: %s" % done.stderr.decode(errors="replace").strip())

    yield mount_it
    for point in mounts_below(tmp_path):
        subprocess.run(["umount", "-l", point], check=True)


# A system without statx's mount ID (Linux before 5.8, a container policy
# refusing statx) still tells a bind mount of the same file system: by
# name_to_handle_at's mount ID, and where that is refused too, by the mount
# points the process sees.
REFUSED_CALLS = [None, "statx", "statx,name_to_handle_at"]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("kind, refused", [("bind", None), ("tmpfs", None)] + [
    pytest.param("bind", calls, marks=pytest.mark.skipif(not refuse_calls.supported(),
                                                         reason="x86-64 seccomp filter"))
    for calls in REFUSED_CALLS[1:]])
def test_replace_never_empties_a_folder_mounted_in_the_old_bottle(run, scripted_server, mount,
                                                                 tmp_path, tmp_dir, program, kind,
                                                                 refused):
    bottles = tmp_path / "bottles"
    make_old_bottle(bottles / "game")
    shared = bottles / "game" / "drive_c" / "users" / "shared"
    shared.mkdir(parents=True)
    if kind == "bind":
        saves = tmp_path / "saves"
        saves.mkdir()
        mount("--bind", saves, shared)
    else:
        mount("-t", "tmpfs", "-o", "size=1m", "tmpfs", shared)
    (shared / "slot1.sav").write_bytes(b"progress")
    serve(scripted_server, [record(1, "Game", "game")], {1: NEW_BOTTLE})

    if refused:
        result = run(PYTHON, HERE / "refuse_calls.py", refused, "EPERM", "--",
                     program_path(program), "--server", scripted_server.url, "install", "game",
                     "--bottles-dir", bottles, "--replace")
    else:
        result = install(run, program, scripted_server.url, "game", bottles, "--replace")

    assert result.status == 0, result
    assert success_pattern(tmp_dir, 1, "game", bottles / "game").fullmatch(result.out), result
    assert (bottles / "game" / "bottle.yml").read_text() == "Name: 'New'\n"
    # The old bottle went, but for the way to the mount, which the warning
    # names where the swap left it.
    left = [name for name in os.listdir(bottles) if name != "game"]
    assert len(left) == 1, left
    moved = bottles / left[0] / "drive_c" / "users" / "shared"
    assert (moved / "slot1.sav").read_bytes() == b"progress"
    assert result.err_lines == [
        "Warning: the replaced bottle is left at '%s': cannot remove '%s': another file system "
        "is mounted there; it is left as it is" % (bottles / left[0], moved)], result
    assert sorted(p.relative_to(bottles / left[0]).as_posix()
                  for p in (bottles / left[0]).rglob("*")) == [
        "drive_c", "drive_c/users", "drive_c/users/shared", "drive_c/users/shared/slot1.sav"]


def make_tree_of_owners_links_and_holes(root):
    """A bottle with files of other owners, a file and a symbolic link of
    two names each, and a sparse file of 8 MiB with two blocks of data."""
    drive_c = root / "drive_c"
    (drive_c / "saves").mkdir(parents=True)
    (root / "bottle.yml").write_text("Name: 'Game'\n")
    (drive_c / "game.exe").write_bytes(b"binary")
    os.link(drive_c / "game.exe", drive_c / "game.bak")
    os.symlink("game.exe", drive_c / "launch")
    os.link(drive_c / "launch", drive_c / "saves" / "launch", follow_symlinks=False)
    with open(drive_c / "disk.img", "wb") as sparse:
        sparse.write(b"d" * 4096)
        sparse.seek(4 << 20)
        sparse.write(b"d" * 4096)
        sparse.truncate(8 << 20)
    os.lchown(drive_c / "game.exe", 1234, 5678)
    os.lchown(drive_c / "saves", 4321, 8765)
    os.lchown(drive_c / "launch", 1111, 2222)


def owners_links_and_blocks(root):
    """Per entry below `root`: kind, mode, owner, group, link count, size,
    allocated blocks and link target; and which entries share an inode."""
    entries, inodes = {}, {}
    for path in sorted(pathlib.Path(root).rglob("*")):
        st = os.lstat(path)
        name = path.relative_to(root).as_posix()
        size = None if stat.S_ISDIR(st.st_mode) else st.st_size
        entries[name] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
                         st.st_nlink, size, None if stat.S_ISDIR(st.st_mode) else st.st_blocks,
                         os.readlink(path) if stat.S_ISLNK(st.st_mode) else None)
        inodes.setdefault(st.st_ino, set()).add(name)
    return entries, {frozenset(names) for names in inodes.values() if len(names) > 1}


def test_working_area_on_another_file_system_gives_the_same_tree(run, scripted_server, mount,
                                                                 tmp_path, tmp_dir):
    source = tmp_path / "source" / "game"
    make_tree_of_owners_links_and_holes(source)
    archive = tmp_path / "game.tar.gz"
    subprocess.run(["tar", "--format=pax", "--sparse", "--sparse-version=1.0", "--numeric-owner",
                    "-czf", archive, "-C", source.parent, "game"], check=True)
    serve(scripted_server, [record(1, "Game", "game")], {1: archive.read_bytes()})
    other_tmp = tmp_path / "other-tmp"
    other_tmp.mkdir()
    mount("-t", "tmpfs", "-o", "size=64m", "tmpfs", other_tmp)

    trees = {}
    for where, working_area in (("same", tmp_dir), ("other", other_tmp)):
        bottles = tmp_path / ("bottles-" + where)
        result = install(run, "client", scripted_server.url, "game", bottles,
                         env_extra={"TMPDIR": str(working_area)})
        assert result.status == 0, result
        assert os.listdir(working_area) == []
        trees[where] = owners_links_and_blocks(bottles / "game")
    entries, groups = trees["other"]
    assert entries == trees["same"][0]
    assert groups == trees["same"][1]
    assert groups == {frozenset({"drive_c/game.exe", "drive_c/game.bak"}),
                      frozenset({"drive_c/launch", "drive_c/saves/launch"})}
    assert entries["drive_c/game.exe"][2:4] == (1234, 5678)
    assert entries["drive_c/disk.img"][6] * 512 < 1 << 20  # holes, not 8 MiB of zeros
