"""install as a user runs it: which archive a name finds, the tree that
lands in the Bottles directory, and that an existing bottle survives every
failed or interrupted replacement. No install may leave its working area
in TMPDIR or a staged tree beside the target."""

import copy
import errno
import fcntl
import gzip
import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import stat
import subprocess
import tempfile

import pytest

from archives import (bottle, directory, fifo, hardlink, pack_directory, regular, symlink,
                      tar_bytes, tar_gz)
from conftest import program_path, start_held_install, with_file_modes_binding
from sample_bottles import make_sample_bottle
from scripted_server import Reply

pytestmark = pytest.mark.usefixtures("settings_file")

PROGRAMS = ["vorlen-cli", "client"]
OLD_MTIME = 1600000000


@pytest.fixture
def bottles(tmp_path):
    """The Bottles data directory given to the programs (not created)."""
    return tmp_path / "bottles"


def paths_below(root, wanted):
    """Paths below `root` whose last component `wanted` accepts; links are
    not followed."""
    return [os.path.join(parent, name) for parent, dirs, files in os.walk(root)
            for name in dirs + files if wanted(name)]


@pytest.fixture(autouse=True)
def no_leftovers(tmp_path, tmp_dir):
    """Every install test ends without a working area in TMPDIR and without a
    staged or set-aside tree beside any bottle."""
    yield
    assert paths_below(tmp_path, lambda name: name.startswith("bottle-install-")
                       or ".vorlen-" in name) == []


def snapshot(root):
    """Everything that must survive a round trip of the tree at `root`: each
    entry's kind, permission bits, modification time, content or link
    target, and which files are one hard-linked file."""
    root = pathlib.Path(root)
    entries = {}
    inodes = {}
    paths = [root]
    for parent, dirs, files in os.walk(root):
        paths += [pathlib.Path(parent, name) for name in dirs + files]
    for path in paths:
        st = os.lstat(path)
        relative = path.relative_to(root).as_posix()
        if stat.S_ISLNK(st.st_mode):
            entries[relative] = ("link", os.readlink(path), st.st_mtime_ns)
            continue
        entry = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_mtime_ns)
        if stat.S_ISREG(st.st_mode):
            entry += (hashlib.sha256(path.read_bytes()).hexdigest(), st.st_nlink)
            inodes.setdefault(st.st_ino, set()).add(relative)
        entries[relative] = entry
    groups = {frozenset(names) for names in inodes.values() if len(names) > 1}
    return entries, groups


def make_old_bottle(path):
    """An installed bottle with fixed times, its parent's time fixed too, so
    any change below the parent shows."""
    (path / "drive_c").mkdir(parents=True)
    (path / "bottle.yml").write_text("Name: 'Old'\n")
    (path / "drive_c" / "old-save.dat").write_bytes(b"old progress")
    for entry in (path / "drive_c" / "old-save.dat", path / "bottle.yml", path / "drive_c", path,
                  path.parent):
        os.utime(entry, (OLD_MTIME, OLD_MTIME))
    return path


def record(id_, name, bottle_name):
    return {"id": id_, "name": name, "bottle_name": bottle_name, "arch": "win64",
            "runner": "soda-9.0-1", "size_bytes": 1}


NEW_BOTTLE = tar_gz(bottle("inside", "Name: 'New'\n"))


def serve(server, records, downloads):
    """Serves `records` as the archive list and each download by id (archive
    bytes, or a Reply)."""
    server.route("GET", "/archives", Reply(200, json.dumps(records),
                                           headers=[("Content-Type", "application/json")]))
    for id_, answer in downloads.items():
        if not isinstance(answer, Reply):
            answer = Reply(200, answer, headers=[("Content-Type", "application/gzip")])
        server.route("GET", "/archives/%d/download" % id_, answer)


def downloads_of(server):
    return [r.target for r in server.requests if r.target.endswith("/download")]


def install(run, program, url, reference, bottles, *extra, **options):
    return run(program, "--server", url, "install", reference, "--bottles-dir", bottles, *extra,
               **options)


def success_pattern(tmp_dir, id_, name, target):
    return re.compile(re.escape("Downloaded to %s/bottle-install-" % tmp_dir) + r"[^/\n]+"
                      + re.escape("/archive-%d.tar.gz\nInstalled bottle '%s' to %s\n"
                                  % (id_, name, target)))


@pytest.mark.parametrize("program", PROGRAMS)
def test_sample_bottle_round_trip(run, archive_server, tmp_path, tmp_dir, program):
    source = make_sample_bottle(tmp_path / "source", "Packed Name")
    record_ = archive_server.seed("Game: Remastered", pack_directory(source, "Packed Name"),
                                  bottle_name="game-remastered")
    # The Bottles directory and its parents do not exist yet.
    bottles = tmp_path / "data" / "Bottles" / "bottles"
    result = install(run, program, archive_server.url, "game-remastered", bottles)
    assert result.status == 0, result
    target = bottles / "game-remastered"
    assert success_pattern(tmp_dir, record_["id"], "game-remastered", target).fullmatch(result.out)
    assert result.stderr == b""
    assert os.listdir(bottles) == ["game-remastered"]
    assert snapshot(target) == snapshot(source)
    assert os.readlink(target / "dosdevices" / "z:") == "/"
    assert os.listdir(tmp_dir) == []


def test_round_trip_across_file_systems(run, archive_server, tmp_path, bottles):
    """A working area on another file system than the Bottles directory:
    the bottle is copied into place, keeping links, modes and times."""
    if not os.path.isdir("/dev/shm") or \
            os.stat("/dev/shm").st_dev == os.stat(tmp_path).st_dev:
        pytest.skip("no second file system for the working area")
    source = make_sample_bottle(tmp_path / "source", "Packed Name")
    archive_server.seed("Game", pack_directory(source, "Packed Name"), bottle_name="game")
    other_tmp = tempfile.mkdtemp(prefix="vorlen-test-", dir="/dev/shm")
    try:
        result = install(run, "vorlen-cli", archive_server.url, "game", bottles,
                         env_extra={"TMPDIR": other_tmp})
        assert result.status == 0, result
        assert os.listdir(other_tmp) == []
    finally:
        shutil.rmtree(other_tmp)
    entries, groups = snapshot(bottles / "game")
    expected_entries, expected_groups = snapshot(source)
    assert entries == expected_entries
    assert groups == expected_groups


# (case, records, reference, id installed, directory it lands in)
MATCHES = [
    ("bottle name in another case", [record(1, "Other", "My-Game")], "my-GAME", 1, "My-Game"),
    ("bottle name beats an earlier display name",
     [record(1, "Shared", "first"), record(2, "Second", "SHARED")], "shared", 2, "SHARED"),
    ("display name when no bottle name matches",
     [record(1, "Other", "other"), record(2, "Fancy Game", "fancy")], "FANCY game", 2, "fancy"),
    ("display name as the directory when the bottle name is null",
     [record(3, "Only Name", None)], "only name", 3, "Only Name"),
    ("the first of two matching bottle names",
     [record(4, "a", "dup"), record(5, "b", "Dup")], "DUP", 4, "dup"),
    ("an empty reference finds a missing bottle name",
     [record(7, "Named", "named"), record(8, "Unnamed", None)], "", 8, "Unnamed"),
    ("full Unicode lower case", [record(6, "Summer", "\u00e9t\u00e9")], "\u00c9T\u00c9", 6,
     "\u00e9t\u00e9"),
]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("case, records, reference, id_, name", MATCHES,
                         ids=[row[0] for row in MATCHES])
def test_reference_picks_the_archive(run, scripted_server, bottles, tmp_dir, program, case,
                                     records, reference, id_, name):
    serve(scripted_server, records, {r["id"]: NEW_BOTTLE for r in records})
    result = install(run, program, scripted_server.url, reference, bottles)
    assert result.status == 0, result
    assert success_pattern(tmp_dir, id_, name, bottles / name).fullmatch(result.out), result
    assert downloads_of(scripted_server) == ["/archives/%d/download" % id_]
    assert os.listdir(bottles) == [name]
    assert (bottles / name / "bottle.yml").read_text() == "Name: 'New'\n"


# (case, records, reference)
NO_MATCHES = [
    ("no name equal", [record(1, "Nope Game", "nope-1")], "Nope"),
    # Lower-casing keeps "ß"; only case folding would make it "ss".
    ("lower case is not case folding", [record(1, "Stra\u00dfe", "stra\u00dfe")], "STRASSE"),
]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("case, records, reference", NO_MATCHES, ids=[r[0] for r in NO_MATCHES])
def test_no_matching_archive(run, scripted_server, bottles, program, case, records, reference):
    serve(scripted_server, records, {1: NEW_BOTTLE})
    result = install(run, program, scripted_server.url, reference, bottles)
    assert result.status == 1, result
    assert result.out == ""
    assert result.err == "File error: No remote archive found for '%s'\n" % reference
    assert downloads_of(scripted_server) == []
    assert not bottles.exists()


@pytest.mark.parametrize("program", PROGRAMS)
def test_existing_bottle_is_kept_without_replace(run, scripted_server, bottles, program):
    make_old_bottle(bottles / "game")
    before = snapshot(bottles)
    serve(scripted_server, [record(1, "Game", "game")], {1: NEW_BOTTLE})
    result = install(run, program, scripted_server.url, "game", bottles)
    assert result.status == 1, result
    assert result.out == ""
    assert result.err == ("Bottle already exists: %s/game\nUse --replace to overwrite it.\n"
                          % bottles)
    assert downloads_of(scripted_server) == []
    assert snapshot(bottles) == before


@pytest.mark.parametrize("program", PROGRAMS)
def test_replace_swaps_in_the_new_bottle(run, scripted_server, bottles, tmp_dir, program):
    make_old_bottle(bottles / "game")
    serve(scripted_server, [record(1, "Game", "game")], {1: NEW_BOTTLE})
    result = install(run, program, scripted_server.url, "game", bottles, "--replace")
    assert result.status == 0, result
    # The removal of the old bottle is a progress report only: not printed.
    assert success_pattern(tmp_dir, 1, "game", bottles / "game").fullmatch(result.out), result
    assert result.stderr == b""
    assert os.listdir(bottles) == ["game"]
    assert os.listdir(bottles / "game") == ["bottle.yml"]
    assert (bottles / "game" / "bottle.yml").read_text() == "Name: 'New'\n"


# What stands at the target instead of a bottle directory.
NOT_DIRECTORIES = ["plain file", "link to a directory", "dangling link"]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("kind", NOT_DIRECTORIES)
def test_replace_leaves_a_target_that_is_not_a_directory(run, scripted_server, bottles, tmp_path,
                                                         program, kind):
    linked = make_old_bottle(tmp_path / "elsewhere" / "game")
    bottles.mkdir()
    target = bottles / "game"
    if kind == "plain file":
        target.write_text("not a bottle")
    else:
        target.symlink_to(linked if kind == "link to a directory" else tmp_path / "missing")
    before = snapshot(bottles), snapshot(linked)
    serve(scripted_server, [record(1, "Game", "game")], {1: NEW_BOTTLE})
    result = install(run, program, scripted_server.url, "game", bottles, "--replace")
    assert result.status == 1, result
    assert len(result.err_lines) == 1, result
    assert (snapshot(bottles), snapshot(linked)) == before
    assert not (tmp_path / "missing").exists()


def plain_tar():
    return tar_bytes(bottle("inside"), compress=False)


# (case, download answer, pattern of the one error line)
REPLACE_FAILURES = [
    ("download 404", Reply(404, "Archive not found"), re.escape("HTTP 404: Archive not found")),
    ("download cut short", Reply(200, NEW_BOTTLE, drop_after=len(NEW_BOTTLE) // 2), ".+"),
    ("not gzip", plain_tar(), "Error: (?!.*Unsafe archive path).+"),
    ("unsafe member", tar_gz(bottle("inside") + [regular("inside/../../escaped", "x")]),
     ".*" + re.escape("Unsafe archive path detected.") + ".*"),
    ("no bottle.yml", tar_gz([directory("inside"), regular("inside/system.reg", "x")]),
     re.escape("File error: Archive does not look like a valid bottle backup.")),
    ("no directory at the top", tar_gz([regular("bottle.yml", "Name: x\n")]),
     re.escape("File error: Archive did not contain a bottle directory.")),
]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("case, answer, line", REPLACE_FAILURES,
                         ids=[row[0] for row in REPLACE_FAILURES])
def test_failed_replace_keeps_the_old_bottle(run, scripted_server, bottles, tmp_dir, program, case,
                                             answer, line):
    make_old_bottle(bottles / "game")
    before = snapshot(bottles)
    serve(scripted_server, [record(1, "Game", "game")], {1: answer})
    result = install(run, program, scripted_server.url, "game", bottles, "--replace")
    assert result.status == 1, result
    assert len(result.err_lines) == 1, result
    assert re.fullmatch(line, result.err_lines[0]), result
    assert "Installed" not in result.out
    assert snapshot(bottles) == before
    assert os.listdir(tmp_dir) == []


# (case, archive members, installed bottle.yml or None, error line)
LAYOUTS = [
    ("a file, then the bottle directory", [regular("notes.txt", "x")] + bottle("inside"),
     "Name: 'Game'\nArch: win64\n", None),
    ("the bottle directory, then more top-level entries",
     bottle("inside") + [regular("zz.txt", "x"), symlink("zz-link", "inside")],
     "Name: 'Game'\nArch: win64\n", None),
    # A link is never taken for the bottle: it would install a pointer to
    # some other place on this computer.
    ("only a link to a directory", [symlink("inside", "/")], None,
     "File error: Archive did not contain a bottle directory."),
]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("case, members, yml, line", LAYOUTS, ids=[row[0] for row in LAYOUTS])
def test_top_level_layouts(run, scripted_server, bottles, program, case, members, yml, line):
    serve(scripted_server, [record(1, "Game", "game")], {1: tar_gz(members)})
    result = install(run, program, scripted_server.url, "game", bottles)
    target = bottles / "game"
    if yml is None:
        assert result.status == 1, result
        assert result.err_lines == [line]
        assert os.listdir(bottles) == []
        return
    assert result.status == 0, result
    assert not target.is_symlink()
    assert sorted(os.listdir(target)) == ["bottle.yml"]
    assert (target / "bottle.yml").read_text() == yml
    assert os.listdir(bottles) == ["game"]


# (case, bottle_name, display name): the directory name each one yields
BAD_NAMES = [
    ("climbs out", "../x", "Game"),
    ("two components", "a/b", "Game"),
    ("dot", ".", "Game"),
    ("dot dot", "..", "Game"),
    ("display name used when no bottle name", None, "../x"),
    ("escape and newline", "Ev\x1b[31mil\nx", "Game"),
    ("tab", "a\tb", "Game"),
    ("C1 control", "a\u009b2Jb", "Game"),
    ("DEL", "a\x7fb", "Game"),
    ("control in the display name used", None, "Ga\x1bme"),
]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("case, bottle_name, name", BAD_NAMES, ids=[row[0] for row in BAD_NAMES])
def test_bottle_name_must_be_one_component(run, scripted_server, tmp_path, tmp_dir, program, case,
                                           bottle_name, name):
    bottles = tmp_path / "data" / "bottles"
    serve(scripted_server, [record(1, name, bottle_name)], {1: NEW_BOTTLE})
    before = sorted(os.listdir(tmp_path))
    result = install(run, program, scripted_server.url, bottle_name or name, bottles)
    assert result.status == 1, result
    assert len(result.err_lines) == 1, result
    assert result.out == ""
    assert downloads_of(scripted_server) == []
    assert sorted(os.listdir(tmp_path)) == before
    assert os.listdir(tmp_dir) == []


# (case, bottle_name, the whole refusal line): the name is shown escaped,
# so the line can neither steer the terminal nor stop at a NUL.
NAMED_REFUSALS = [
    ("escape and newline", "Ev\x1b[31mil\nx",
     "Error: refusing to install: the bottle name 'Ev\\x1b[31mil\\x0ax' holds control characters\n"),
    ("NUL", "a\u0000b",
     "Error: refusing to install: the bottle name 'a\\x00b' is not a single directory name\n"),
    ("escape beside a slash", "a/\x1bb",
     "Error: refusing to install: the bottle name 'a/\\x1bb' is not a single directory name\n"),
]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("case, bottle_name, line", NAMED_REFUSALS,
                         ids=[row[0] for row in NAMED_REFUSALS])
def test_bottle_name_is_named_escaped_in_the_refusal(run, scripted_server, tmp_path, program,
                                                     case, bottle_name, line):
    serve(scripted_server, [record(1, "Game", bottle_name)], {1: NEW_BOTTLE})
    result = install(run, program, scripted_server.url, "game", tmp_path / "bottles")
    assert result.status == 1, result
    assert result.err == line
    assert not (tmp_path / "bottles").exists()


# "bottle.yml" as anything but a regular file makes no bottle: installed, it
# would make every later scan of the Bottles directory fail.
BOTTLE_YML_SHAPES = [
    ("a directory", [directory("bottle"), directory("bottle/bottle.yml"),
                     regular("bottle/bottle.yml/x", "Name: x\n")]),
    ("a link to /dev/zero", [directory("bottle"), symlink("bottle/bottle.yml", "/dev/zero")]),
    ("a link to a file beside it", [directory("bottle"), regular("bottle/real.yml", "Name: x\n"),
                                    symlink("bottle/bottle.yml", "real.yml")]),
    ("a dangling link", [directory("bottle"), symlink("bottle/bottle.yml", "missing.yml")]),
]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("case, members", BOTTLE_YML_SHAPES, ids=[c for c, _ in BOTTLE_YML_SHAPES])
def test_only_a_regular_bottle_yml_makes_a_bottle(run, scripted_server, bottles, tmp_dir, program,
                                                  case, members):
    make_sample_bottle(bottles, "Other")
    serve(scripted_server, [record(1, "Game", "game")], {1: tar_gz(members)})
    result = install(run, program, scripted_server.url, "game", bottles)
    assert result.status == 1, result
    assert result.err == "File error: Archive does not look like a valid bottle backup.\n"
    assert sorted(os.listdir(bottles)) == ["Other"]
    assert os.listdir(tmp_dir) == []
    scan = run(program, "scan-local", "--bottles-dir", bottles, "--json")
    assert scan.status == 0 and json.loads(scan.out)[0]["directory"] == "Other", scan


def test_a_hard_linked_bottle_yml_is_a_regular_file(run, scripted_server, bottles):
    members = [directory("bottle"), regular("bottle/real.yml", "Name: Linked\n"),
               hardlink("bottle/bottle.yml", "bottle/real.yml")]
    serve(scripted_server, [record(1, "Game", "game")], {1: tar_gz(members)})
    result = install(run, "vorlen-cli", scripted_server.url, "game", bottles)
    assert result.status == 0, result
    assert (bottles / "game" / "bottle.yml").read_text() == "Name: Linked\n"


# (case, members; "{outside}" stands for a directory beside the test's TMPDIR)
HOSTILE = [
    ("climbs out", bottle() + [regular("../evil", "x")]),
    ("climbs out further down", bottle() + [regular("bottle/../../../evil", "x")]),
    ("absolute name", bottle() + [regular("{outside}/evil", "x")]),
    ("member below a link it made",
     bottle() + [symlink("bottle/out", "{outside}"), regular("bottle/out/evil", "x")]),
    ("hard link to a system file", bottle() + [hardlink("bottle/passwd", "/etc/passwd")]),
    ("FIFO", bottle() + [fifo("bottle/pipe")]),
]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("case, members", HOSTILE, ids=[row[0] for row in HOSTILE])
def test_hostile_archive_is_refused(run, scripted_server, bottles, tmp_path, tmp_dir, program,
                                    case, members):
    outside = tmp_path / "outside"
    outside.mkdir()
    placed = []
    for info, data in members:
        info = copy.copy(info)   # the table is shared by every run
        info.name = info.name.replace("{outside}", str(outside))
        info.linkname = info.linkname.replace("{outside}", str(outside))
        placed.append((info, data))
    passwd_links = os.stat("/etc/passwd").st_nlink
    serve(scripted_server, [record(1, "Game", "game")], {1: tar_gz(placed)})
    result = install(run, program, scripted_server.url, "game", bottles)
    assert result.status == 1, result
    assert len(result.err_lines) == 1, result
    assert "Unsafe archive path detected." in result.err_lines[0]
    assert os.listdir(bottles) == []
    assert os.listdir(outside) == []
    assert os.listdir(tmp_dir) == []
    assert paths_below(tmp_path, lambda name: name == "evil") == []
    assert os.stat("/etc/passwd").st_nlink == passwd_links


# After its cleanup the program ends by the signal itself (a shell sees 128
# + the number), so subprocess reports the negated signal number.
SIGNALS = [("SIGINT", signal.SIGINT, -signal.SIGINT), ("SIGTERM", signal.SIGTERM, -signal.SIGTERM),
           ("SIGHUP", signal.SIGHUP, -signal.SIGHUP)]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("name, signal_number, status", SIGNALS, ids=[row[0] for row in SIGNALS])
def test_signal_during_download_keeps_the_old_bottle(program_env, scripted_server, bottles,
                                                     tmp_path, tmp_dir, program, name,
                                                     signal_number, status):
    make_old_bottle(bottles / "game")
    before = snapshot(bottles)
    # Sound gzip data, held halfway: the download and the check beside it
    # are both waiting for the rest when the signal comes.
    held = Reply(200, gzip.compress(bytes(4 << 20)))
    held.pause_at = len(held.body) // 2
    serve(scripted_server, [record(1, "Game", "game")], {1: held})
    process = start_held_install(program, program_env, tmp_path, scripted_server.url, bottles,
                                 held, "--replace")
    try:
        process.send_signal(signal_number)
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == status, err
    assert b"Installed" not in out
    assert os.listdir(tmp_dir) == []
    assert snapshot(bottles) == before


@pytest.mark.parametrize("program", PROGRAMS)
def test_longest_bottle_names_install_and_replace(run, scripted_server, bottles, tmp_dir,
                                                  program):
    """Scratch trees beside a bottle have short names of their own, so a
    bottle name near the 255-byte limit still installs and is replaced."""
    name = "b" * 250
    serve(scripted_server, [record(1, "Long", name)], {1: NEW_BOTTLE})
    first = install(run, program, scripted_server.url, name, bottles)
    assert first.status == 0, first
    (bottles / name / "old-only").write_text("x")
    second = install(run, program, scripted_server.url, name, bottles, "--replace")
    assert second.status == 0, second
    assert success_pattern(tmp_dir, 1, name, bottles / name).fullmatch(second.out), second
    assert second.stderr == b""
    assert os.listdir(bottles) == [name]
    assert os.listdir(bottles / name) == ["bottle.yml"]


def ended_process_id():
    """The ID of a process that has ended (and been waited for)."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def scratch_name(pid, role):
    return ".vorlen-%010d-%s" % (pid, role)


@pytest.mark.parametrize("program", PROGRAMS)
def test_scratch_trees_of_ended_installs(run, scripted_server, bottles, program):
    """What an install killed mid-way leaves beside the bottles looks like a
    bottle; scans never list it, and the next install removes it unless a
    running install holds its lock (whatever process ID its name holds), or
    it is an old bottle set aside whose replacement never landed (both
    trees of one name)."""
    make_old_bottle(bottles / "kept")
    # Names from versions that put the process ID there: the ID proves
    # nothing, a running process may have it by now.
    scratch = [bottles / scratch_name(ended_process_id(), "new"),
               bottles / scratch_name(os.getpid(), "old")]
    held = bottles / scratch_name(ended_process_id(), "new")
    swapping = ended_process_id()
    staying = [held, bottles / scratch_name(swapping, "new"),
               bottles / scratch_name(swapping, "old")]
    for tree in scratch + staying:
        make_old_bottle(tree)
    os.chmod(scratch[0] / "drive_c", 0o555)

    listed = run(program, "scan-local", "--bottles-dir", bottles, "--json")
    assert listed.status == 0, listed
    assert [entry["directory"] for entry in json.loads(listed.out)] == ["kept"]

    serve(scripted_server, [record(1, "Game", "game")], {1: NEW_BOTTLE})
    lock = os.open(held, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        result = install(run, program, scripted_server.url, "game", bottles)
    finally:
        os.close(lock)
    assert result.status == 0, result
    assert sorted(os.listdir(bottles)) == sorted(["kept", "game"] + [t.name for t in staying])
    for tree in staying:
        shutil.rmtree(tree)


def without_file_override(program):
    """The command that runs `program` as root without the capabilities that
    let root ignore permission bits, so modes bind as for any other user."""
    if os.geteuid() != 0:
        pytest.skip("needs root to drop the file-permission override")
    return with_file_modes_binding(program)


@pytest.fixture
def other_file_system():
    """A directory on /dev/shm, a file system apart from the test's."""
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no /dev/shm")
    path = tempfile.mkdtemp(prefix="vorlen-test-", dir="/dev/shm")
    yield pathlib.Path(path)
    shutil.rmtree(path)


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("across", [False, True], ids=["one file system", "across file systems"])
def test_read_only_bottle_directory(program_env, scripted_server, bottles, tmp_path, program,
                                    across, request):
    """`tar -xzf` gives a bottle directory stored with mode 0555 that mode;
    the install moves such a directory into place, and replaces it later,
    and the bottle keeps its mode."""
    command = without_file_override(program)
    env = dict(program_env)
    if across:
        env["TMPDIR"] = str(request.getfixturevalue("other_file_system"))
    members = [directory("inside", mode=0o555), regular("inside/bottle.yml", "Name: 'New'\n")]
    serve(scripted_server, [record(1, "Game", "game")], {1: tar_gz(members)})
    for extra in ([], ["--replace"]):
        result = subprocess.run(
            command + ["--server", scripted_server.url, "install", "game", "--bottles-dir",
                       str(bottles)] + extra,
            stdin=subprocess.DEVNULL, capture_output=True, env=env, cwd=tmp_path, timeout=120)
        assert result.returncode == 0, result.stderr
        assert result.stderr == b""
        assert stat.S_IMODE(os.lstat(bottles / "game").st_mode) == 0o555
        assert os.listdir(bottles) == ["game"]
        assert os.listdir(env["TMPDIR"]) == []


@pytest.fixture
def small_bottles_disk(tmp_path):
    """A Bottles directory on a tmpfs of its own with 8 MiB, apart from the
    working area. Mounting needs root; the test is skipped without it."""
    path = tmp_path / "bottles"
    path.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(path)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs: %s" % mounted.stderr.decode(errors="replace").strip())
    try:
        yield path
    finally:
        subprocess.run(["umount", str(path)], check=True)


@pytest.mark.parametrize("program", PROGRAMS)
def test_full_disk_during_the_copy_keeps_the_old_bottle(run, scripted_server, small_bottles_disk,
                                                        tmp_dir, program):
    bottles = small_bottles_disk
    make_old_bottle(bottles / "game")
    before = snapshot(bottles / "game")
    # 2500 one-byte files pass the space check (their bytes are few) but
    # take a page each on the 8 MiB disk, which fills during the copy.
    members = bottle("inside") + [directory("inside/drive_c")] + [
        regular("inside/drive_c/%04d.dll" % n, b"x") for n in range(2500)]
    serve(scripted_server, [record(1, "Game", "game")], {1: tar_gz(members)})
    result = install(run, program, scripted_server.url, "game", bottles, "--replace")
    assert result.status == 1, result
    assert len(result.err_lines) == 1, result
    assert "No space left on device" in result.err_lines[0], result
    assert "Installed" not in result.out
    assert snapshot(bottles / "game") == before
    assert os.listdir(bottles) == ["game"]
    assert os.listdir(tmp_dir) == []


@pytest.mark.parametrize("program", PROGRAMS)
def test_bottle_too_large_for_the_disk_is_refused_before_the_copy(run, scripted_server,
                                                                 small_bottles_disk, tmp_dir,
                                                                 program):
    bottles = small_bottles_disk
    make_old_bottle(bottles / "game")
    before = snapshot(bottles / "game")
    info = os.statvfs(bottles)
    free = "%.1f" % (info.f_bavail * info.f_frsize / 1048576)
    # 12 MiB of zeros pack small but cannot fit on the 8 MiB disk.
    members = bottle("inside") + [directory("inside/drive_c"),
                                  regular("inside/drive_c/big.bin", bytes(12 << 20))]
    serve(scripted_server, [record(1, "Game", "game")], {1: tar_gz(members)})
    result = install(run, program, scripted_server.url, "game", bottles, "--replace")
    assert result.status == 1, result
    assert re.fullmatch(re.escape("Error: not enough space in %s for the copy: 12.0 MB needed, "
                                  % bottles) + r"[\d.]+ MB free\n", result.err), result
    assert float(result.err.split(", ")[1].split()[0]) <= float(free)
    assert "Installed" not in result.out
    assert snapshot(bottles / "game") == before
    assert os.listdir(bottles) == ["game"]
    assert os.listdir(tmp_dir) == []


@pytest.mark.parametrize("program", PROGRAMS)
def test_replaced_bottle_that_cannot_be_removed_is_a_warning(run, scripted_server, bottles,
                                                             tmp_dir, program):
    """Once the new bottle is in place the install has succeeded; an old
    bottle that will not go is reported, not turned into a failure."""
    make_old_bottle(bottles / "game")
    stuck = bottles / "game" / "drive_c" / "old-save.dat"
    if subprocess.run(["chattr", "+i", str(stuck)], capture_output=True).returncode != 0:
        pytest.skip("cannot make a file immutable here")
    try:
        serve(scripted_server, [record(1, "Game", "game")], {1: NEW_BOTTLE})
        result = install(run, program, scripted_server.url, "game", bottles, "--replace")
    finally:
        for path in paths_below(bottles, lambda name: name == "old-save.dat"):
            subprocess.run(["chattr", "-i", path], check=True)
    left = [name for name in os.listdir(bottles) if name != "game"]
    for name in left:
        shutil.rmtree(bottles / name)
    assert result.status == 0, result
    assert success_pattern(tmp_dir, 1, "game", bottles / "game").fullmatch(result.out), result
    assert len(result.err_lines) == 1, result
    assert result.err_lines[0].startswith("Warning: the replaced bottle is left at '%s/.vorlen-"
                                          % bottles), result
    assert "Operation not permitted" in result.err_lines[0]
    assert (bottles / "game" / "bottle.yml").read_text() == "Name: 'New'\n"
    assert len(left) == 1


def test_wizard_asks_about_a_dangling_link_at_the_target(run, scripted_server, bottles, tmp_path):
    """The wizard and the install agree on what exists: a link to nothing at
    the target is asked about, and the install then refuses it unchanged."""
    bottles.mkdir()
    (bottles / "game").symlink_to(tmp_path / "missing")
    serve(scripted_server, [record(1, "Game", "game")], {1: NEW_BOTTLE})
    result = run("vorlen-cli", "--server", scripted_server.url, "wizard-install", "--bottles-dir",
                 bottles, input="1\n\n")
    assert result.status == 1, result
    assert result.out.endswith("Select an archive number: Bottle 'game' already exists at %s/game."
                               " Replace? [y/N]: " % bottles), result
    assert result.err == ("Bottle already exists: %s/game\nUse --replace to overwrite it.\n"
                          % bottles)
    assert os.readlink(bottles / "game") == str(tmp_path / "missing")
    assert downloads_of(scripted_server) == []


@pytest.fixture
def small_tmp_dir(tmp_path):
    """A TMPDIR on an 8 MiB tmpfs of its own, unmounted after the test;
    the test is skipped where mounting is not allowed."""
    path = tmp_path / "small-tmp"
    path.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0700", "tmpfs",
                              str(path)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs: %s" % mounted.stdout.decode(errors="replace").strip())
    try:
        yield path
    finally:
        if subprocess.run(["umount", str(path)]).returncode != 0:
            subprocess.run(["umount", "-l", str(path)])


@pytest.mark.parametrize("program", PROGRAMS)
def test_full_disk_keeps_the_old_bottle(run, scripted_server, bottles, small_tmp_dir, program):
    """The new bottle does not fit in the working area: the install fails
    instead of swapping in a cut-short tree, and cleans up after itself."""
    make_old_bottle(bottles / "game")
    before = snapshot(bottles)
    # Thousands of one-byte files: small enough on paper to pass the check
    # made before writing, but each takes a page of the 8 MiB file system,
    # so the writes themselves run out of room.
    big = bottle("inside") + [regular("inside/f%04d.txt" % n, b"x") for n in range(4000)]
    serve(scripted_server, [record(1, "Game", "game")], {1: tar_gz(big)})
    result = install(run, program, scripted_server.url, "game", bottles, "--replace",
                     env_extra={"TMPDIR": str(small_tmp_dir)})
    assert result.status == 1, result
    assert len(result.err_lines) == 1, result
    assert os.strerror(errno.ENOSPC) in result.err_lines[0], result
    assert "Installed" not in result.out
    assert snapshot(bottles) == before
    assert os.listdir(small_tmp_dir) == []
