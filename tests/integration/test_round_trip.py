"""A bottle packed by `wizard-upload` and put back by `install` comes back
as it was: the archive on the server holds every entry in order with its
kind, link, mode and time, other tar readers take it without a complaint,
and the installed tree equals the original, hard links included."""

import hashlib
import os
import re
import stat
import subprocess
import tarfile
import warnings

import pytest

from sample_bottles import SAMPLE_MTIME, make_sample_bottle

# The settings file exists already: its first-run notice is not under test here.
pytestmark = pytest.mark.usefixtures("settings_file")

BOTTLE = "game-bottle"


def make_round_trip_bottle(root):
    """The sample bottle, plus a read-only directory with content, with a
    different time on every entry so that no time can be taken from a
    neighbour unnoticed."""
    bottle = make_sample_bottle(root, BOTTLE)
    locked = os.path.join(bottle, "drive_c", "windows", "Fonts")
    os.mkdir(locked)
    os.mkdir(os.path.join(locked, "truetype"))
    with open(os.path.join(locked, "truetype", "arial.ttf"), "wb") as f:
        f.write(b"\x00\x01\x00\x00 font\n")
    with open(os.path.join(locked, "fonts.conf"), "wb") as f:
        f.write(b"<fontconfig/>\n")
    os.chmod(os.path.join(locked, "fonts.conf"), 0o444)
    entries = [os.path.relpath(p, bottle) for p in walk(bottle)]
    # Children first, so setting a child's time cannot touch its parent's.
    for number, relative in reversed(list(enumerate(entries))):
        mtime = SAMPLE_MTIME + 3607 * number
        os.utime(os.path.join(bottle, relative), (mtime, mtime), follow_symlinks=False)
    os.chmod(locked, 0o555)
    return bottle


def walk(top):
    """`top` and everything below it, depth first, each directory's children
    in code-point order of their names, links never entered."""
    yield top
    if stat.S_ISDIR(os.lstat(top).st_mode):
        for name in sorted(os.listdir(os.fsencode(top))):
            yield from walk(os.path.join(top, os.fsdecode(name)))


def describe_tree(top):
    """relative path -> (kind, mode, mtime in ns, link target, content digest),
    and the groups of paths that share one inode."""
    entries, inodes = {}, {}
    for path in walk(top):
        st = os.lstat(path)
        relative = os.path.relpath(path, top)
        target = digest = None
        if stat.S_ISLNK(st.st_mode):
            kind, target = "symlink", os.readlink(path)
        elif stat.S_ISDIR(st.st_mode):
            kind = "directory"
        elif stat.S_ISREG(st.st_mode):
            kind = "file"
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            inodes.setdefault((st.st_dev, st.st_ino), set()).add(relative)
        else:
            kind = "other"
        entries[relative] = (kind, stat.S_IMODE(st.st_mode), st.st_mtime_ns, target, digest)
    return entries, {frozenset(group) for group in inodes.values() if len(group) > 1}


def expected_members(bottle):
    """(name, kind, link target, mode, mtime) of each archive member in the
    order the packer must write them; later names of a hard-linked file are
    hard links to the first."""
    members, first_names = [], {}
    for path in walk(bottle):
        st = os.lstat(path)
        relative = os.path.relpath(path, bottle)
        name = BOTTLE if relative == "." else BOTTLE + "/" + relative
        link = None
        if stat.S_ISLNK(st.st_mode):
            kind, link = "symlink", os.readlink(path)
        elif stat.S_ISDIR(st.st_mode):
            kind = "directory"
        elif st.st_nlink > 1 and (st.st_dev, st.st_ino) in first_names:
            kind, link = "hardlink", first_names[(st.st_dev, st.st_ino)]
        else:
            kind = "file"
            first_names[(st.st_dev, st.st_ino)] = name
        members.append((name, kind, link, stat.S_IMODE(st.st_mode), int(st.st_mtime)))
    return members


def member_kind(member):
    for kind, test in (("symlink", member.issym), ("hardlink", member.islnk),
                       ("directory", member.isdir), ("file", member.isreg)):
        if test():
            return kind
    return "other"


def check_with_tarfile(archive, bottle):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with tarfile.open(archive, "r:gz", errorlevel=2) as tar:
            members = tar.getmembers()
            assert members[0].name == BOTTLE and members[0].isdir()
            assert members[1].name == BOTTLE + "/bottle.yml"
            seen = [(m.name, member_kind(m), m.linkname if m.issym() or m.islnk() else None,
                     m.mode, m.mtime) for m in members]
            assert seen == expected_members(bottle)
            for member in members:
                if member.isreg():
                    with open(os.path.join(os.path.dirname(bottle), member.name), "rb") as f:
                        assert tar.extractfile(member).read() == f.read(), member.name
    return [name for name, *_ in seen]


def check_with_gnu_tar(archive, names):
    listed = subprocess.run(["tar", "--quoting-style=literal", "-tzf", archive],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env={"LC_ALL": "C.UTF-8", "PATH": os.environ["PATH"]})
    assert listed.returncode == 0 and listed.stderr == b"", listed
    shown = [line.rstrip("/") for line in listed.stdout.decode("utf-8").splitlines()]
    assert shown == names


def test_packed_bottle_installs_as_it_was(run, tmp_path, tmp_dir, archive_server):
    source_dir = tmp_path / "bottles"
    bottle = make_round_trip_bottle(source_dir)
    before = describe_tree(bottle)

    # Pick the only bottle and take every default.
    result = run("vorlen-cli", "--server", archive_server.url, "wizard-upload",
                 "--bottles-dir", source_dir, input="1\n\n\n\n\n")
    assert result.status == 0 and result.stderr == b"", result
    assert re.search(r"\nBackup created: %s/%s-\d{8}-\d{6}\.tar\.gz\n" % (tmp_dir, BOTTLE),
                     result.out), result
    assert result.out.endswith("Uploaded archive #1: Game: Remastered\n"), result
    assert os.listdir(tmp_dir) == []
    record, = archive_server.records()
    assert (record["bottle_name"], record["arch"], record["runner"],
            record["windows_version"]) == (BOTTLE, "win64", "soda-9.0-1", "win10")

    archive = tmp_path / "uploaded.tar.gz"
    result = run("vorlen-cli", "--server", archive_server.url, "download", record["id"], archive)
    assert result.status == 0, result
    names = check_with_tarfile(archive, bottle)
    check_with_gnu_tar(archive, names)

    target_dir = tmp_path / "fresh" / "bottles"
    result = run("vorlen-cli", "--server", archive_server.url, "install", BOTTLE,
                 "--bottles-dir", target_dir)
    assert result.status == 0 and result.stderr == b"", result
    assert result.out.endswith("Installed bottle '%s' to %s/%s\n"
                               % (BOTTLE, target_dir, BOTTLE)), result
    assert os.listdir(target_dir) == [BOTTLE]
    assert os.listdir(tmp_dir) == []

    after = describe_tree(target_dir / BOTTLE)
    assert after[0] == before[0]
    assert after[1] == before[1] == {frozenset({
        "drive_c/Program Files/Game/data.pak",
        "drive_c/users/steamuser/Documents/data.pak.bak"})}
