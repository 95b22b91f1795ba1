"""What install and wizard-upload do when the server, the disk or the user
turns against them, stage by stage: listing, download, extraction, the
Bottles directory, packing and upload. Whatever happens, the program ends
with a clear status and message, leaves nothing in TMPDIR, and the bottle
that was there before is either still whole or replaced by a whole new one,
never lost or mixed."""

import contextlib
import json
import os
import pathlib
import random
import re
import resource
import signal
import subprocess
import threading

import pytest

from archives import bottle, directory, regular, tar_gz
from conftest import program_path, wait_for_server
from sample_bottles import make_sample_bottle
from scripted_server import Reply

pytestmark = pytest.mark.usefixtures("settings_file")

MIB = 1 << 20
RECORD = {"id": 1, "name": "Game", "bottle_name": "game", "arch": "win64",
          "runner": "soda-9.0-1", "size_bytes": 1}
NOT_MAPPED = ("HTTP ", "Connection error:", "File error:")
SANITIZED = os.environ.get("VORLEN_SANITIZE") == "1"


def noise(size, seed=1):
    """Bytes that gzip cannot shrink."""
    return random.Random(seed).randbytes(size)


def new_members(top="inside", tag="New", files=0, extra=()):
    """A bottle directory `top` whose "bottle.yml" names `tag`, with `files`
    small files spread over a few directories (slow to write, quick to
    send), and `extra` members."""
    members = bottle(top, "Name: '%s'\n" % tag)
    for group in range((files + 499) // 500):
        members.append(directory("%s/d%02d" % (top, group)))
        for number in range(min(500, files - group * 500)):
            members.append(regular("%s/d%02d/f%03d.txt" % (top, group, number), tag))
    return members + list(extra)


def tree_of_members(members, top="inside"):
    """The tree that `members` install as a bottle: relative path to kind
    and content."""
    tree = {}
    for info, data in members:
        relative = os.path.relpath(info.name, top)
        if relative.startswith(".."):
            continue
        tree[relative] = ("file", data) if info.isfile() else ("dir", None)
    return tree


def tree_on_disk(root):
    """The tree at `root`: relative path to kind and content; links are not
    followed."""
    tree = {".": ("dir", None)}
    for parent, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(parent, name)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                tree[relative] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                tree[relative] = ("dir", None)
            else:
                tree[relative] = ("file", pathlib.Path(path).read_bytes())
    return tree


NEW = new_members()
NEW_TREE = tree_of_members(NEW)
NEW_ARCHIVE = tar_gz(NEW)


@pytest.fixture
def bottles(tmp_path):
    """The Bottles data directory, holding the bottle "game" with a marker
    file that only the old bottle has."""
    path = tmp_path / "bottles"
    (path / "game" / "drive_c").mkdir(parents=True)
    (path / "game" / "bottle.yml").write_text("Name: 'Old'\n")
    (path / "game" / "drive_c" / "marker.txt").write_text("the only copy of a save\n")
    return path


@pytest.fixture
def old_tree(bottles):
    return tree_on_disk(bottles / "game")


def assert_bottle_whole(bottles, *trees):
    """The bottle "game" is exactly one of `trees`, and nothing else is left
    beside it."""
    found = tree_on_disk(bottles / "game")
    assert any(found == tree for tree in trees), sorted(found)
    assert os.listdir(bottles) == ["game"]


def assert_nothing_left(tmp_dir):
    assert os.listdir(tmp_dir) == []


def serve_listing(server, listing=None, download=None):
    """Serves the archive list (records, or a Reply) and the download of
    id 1 (archive bytes, or a Reply; None leaves downloads to the queue)."""
    if not isinstance(listing, Reply):
        listing = Reply(200, json.dumps([RECORD] if listing is None else listing))
    server.route("GET", "/archives", listing)
    if download is not None:
        if not isinstance(download, Reply):
            download = Reply(200, download)
        server.route("GET", "/archives/1/download", download)


def install_args(url, bottles, *extra):
    return ["--server", url, "install", "game", "--bottles-dir", str(bottles), "--replace",
            *extra]


def downloads_of(server):
    return [r.target for r in server.requests if r.target.endswith("/download")]


@contextlib.contextmanager
def mounted(*args, target):
    """Mounts (`mount *args target`) for the block; skips the test when
    mounting is not allowed here."""
    done = subprocess.run(["mount", *map(str, args), str(target)], capture_output=True)
    if done.returncode != 0:
        pytest.skip("cannot mount here: %s" % done.stderr.decode(errors="replace").strip())
    try:
        yield target
    finally:
        subprocess.run(["umount", str(target)], check=True)


@pytest.fixture
def small_tmp(tmp_path, program_env):
    """small_tmp(size) mounts a tmpfs of `size` (as mount takes it) and makes
    it the programs' TMPDIR; returns its path."""
    with contextlib.ExitStack() as stack:
        def make(size):
            path = tmp_path / "small-tmp"
            path.mkdir()
            stack.enter_context(mounted("-t", "tmpfs", "-o", "size=" + size, "tmpfs",
                                        target=path))
            program_env["TMPDIR"] = str(path)
            return path
        yield make


def json_stream(count):
    """A JSON array of `count` MiB of records, as a length and a generator."""
    piece = b'{"id": 1, "name": "Game", "size_bytes": 1},' * 24000
    def generate():
        yield b"["
        for _ in range(count):
            yield piece
        yield b"{}]"
    return 1 + len(piece) * count + 3, generate


def limit_memory(mib):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (mib * MIB, mib * MIB))
    return limit


def needs_memory_limit():
    if SANITIZED or b"__asan_init" in program_path("vorlen-cli").read_bytes():
        pytest.skip("the sanitizers reserve more address space than the limit allows")


# ---------------------------------------------------------------------------
# Listing and download: what the server answers (or does not) to an install
# that would replace an existing bottle.

BIG_ID = 1 << 64

# (case, listing reply, download reply, pattern of the one error line)
SERVER_FAULTS = [
    ("listing: connection closed mid-body",
     Reply(200, json.dumps([RECORD] * 50), drop_after=100), None, r"Error: .+"),
    ("listing: connection closed before an answer", Reply(close=True), None, r"Error: .+"),
    ("listing: 500 with a body", Reply(500, "database locked"), None,
     re.escape("HTTP 500: database locked")),
    ("listing: 502 with an empty body", Reply(502), None, re.escape("HTTP 502: Bad Gateway")),
    ("listing: 301", Reply(301, headers=[("Location", "http://127.0.0.1:1/archives")]), None,
     re.escape("HTTP 301: Moved Permanently")),
    ("listing: invalid JSON", Reply(200, b'[{"id": 1, "name": '), None, r"Error: .+"),
    ("listing: JSON that is not an array", Reply(200, json.dumps(RECORD)), None, r"Error: .+"),
    ("listing: id of the wrong type", [dict(RECORD, id="1")], None, r"Error: .*'id'.*"),
    ("listing: id that is a fraction", [dict(RECORD, id=1.5)], None, r"Error: .*'id'.*"),
    ("listing: id larger than 64 bits", [dict(RECORD, id=BIG_ID)], None, r"Error: .*'id'.*"),
    # A name that is not text is not taken for a missing one: the bottle
    # would land under another directory name.
    ("listing: bottle name of the wrong type", [dict(RECORD, bottle_name=5)], None,
     r"Error: .*'bottle_name'.*"),
    ("listing: name of the wrong type", [dict(RECORD, bottle_name=None, name=["game"])], None,
     r"Error: .*'name'.*"),
    ("listing: record that is not an object", [RECORD["bottle_name"]], None, r"Error: .+"),
    ("download: connection closed mid-body", None,
     Reply(200, NEW_ARCHIVE, drop_after=len(NEW_ARCHIVE) // 2), r"Error: .+"),
    ("download: connection reset before an answer", None, Reply(reset=True), r"Error: .+"),
    ("download: 500 with a body", None, Reply(500, "disk error on the server"),
     re.escape("HTTP 500: disk error on the server")),
    ("download: 502 with an empty body", None, Reply(502), re.escape("HTTP 502: Bad Gateway")),
    ("download: 301", None, Reply(301, headers=[("Location", "/elsewhere")]),
     re.escape("HTTP 301: Moved Permanently")),
    ("download: not an archive", None, Reply(200, b"<html>maintenance</html>"), r"Error: .+"),
]


@pytest.mark.parametrize("case, listing, download, line", SERVER_FAULTS,
                         ids=[row[0] for row in SERVER_FAULTS])
def test_server_faults_during_install(run, scripted_server, bottles, old_tree, tmp_dir, case,
                                      listing, download, line):
    serve_listing(scripted_server, listing, download or NEW_ARCHIVE)
    result = run("vorlen-cli", *install_args(scripted_server.url, bottles))
    assert result.status == 1, result
    assert len(result.err_lines) == 1, result
    assert re.fullmatch(line, result.err_lines[0]), result
    assert "Installed" not in result.out
    if case.startswith("listing"):
        assert downloads_of(scripted_server) == []
    assert_bottle_whole(bottles, old_tree)
    assert_nothing_left(tmp_dir)


def test_huge_listing_fails_within_bounded_memory(run, scripted_server, bottles, old_tree,
                                                  tmp_dir):
    needs_memory_limit()
    length, stream = json_stream(400)
    serve_listing(scripted_server, Reply(200, stream=stream, stream_length=length))
    result = run("vorlen-cli", *install_args(scripted_server.url, bottles),
                 preexec_fn=limit_memory(1024))
    assert result.status == 1, result
    assert len(result.err_lines) == 1, result
    assert result.err_lines[0].startswith("Error: the server's answer is larger than"), result
    assert downloads_of(scripted_server) == []
    assert_bottle_whole(bottles, old_tree)
    assert_nothing_left(tmp_dir)


# ---------------------------------------------------------------------------
# The disk: a TMPDIR that fills while the archive arrives or is extracted, a
# Bottles directory that cannot be written.

# (case, tmpfs size, archive members)
FULL_TMP = [
    ("during download", "256k", new_members(extra=[regular("inside/noise.bin", noise(MIB))])),
    # A repeated pattern packs small but, unlike zeros, cannot be stored
    # as a sparse file.
    # Small files pass the check made before writing, but each takes a page
    # of the file system, so the writes themselves run out of room.
    ("during extraction", "1m", new_members(files=600)),
]


@pytest.mark.parametrize("case, size, members", FULL_TMP,
                         ids=["during download", "during extraction"])
def test_full_tmp_during_install(run, scripted_server, small_tmp, bottles, old_tree, case, size,
                                 members):
    tmp_dir = small_tmp(size)
    serve_listing(scripted_server, download=tar_gz(members))
    result = run("vorlen-cli", *install_args(scripted_server.url, bottles))
    assert result.status == 1, result
    assert len(result.err_lines) == 1, result
    # An announced length too big for the disk is refused before writing;
    # otherwise the write itself fails.
    assert ("No space left on device" in result.err_lines[0]
            or result.err_lines[0].startswith("Error: not enough space in ")), result
    if case == "during extraction":
        assert "No space left on device" in result.err_lines[0], result
    assert_bottle_whole(bottles, old_tree)
    assert_nothing_left(tmp_dir)


@pytest.fixture
def read_only_bottles(bottles):
    """The Bottles directory with its old bottle, bound onto itself read-only
    (as root, permission bits alone would not stop a write)."""
    with mounted("--bind", bottles, target=bottles):
        done = subprocess.run(["mount", "-o", "remount,ro,bind", str(bottles)],
                              capture_output=True)
        if done.returncode != 0:
            pytest.skip("cannot remount read-only: %s" % done.stderr.decode().strip())
        yield bottles


@pytest.mark.parametrize("replace", [True, False], ids=["replacing", "beside another bottle"])
def test_read_only_bottles_directory(run, scripted_server, read_only_bottles, old_tree, tmp_dir,
                                     replace):
    bottles = read_only_bottles
    record = RECORD if replace else dict(RECORD, bottle_name="second")
    serve_listing(scripted_server, [record], NEW_ARCHIVE)
    args = ["--server", scripted_server.url, "install", record["bottle_name"], "--bottles-dir",
            str(bottles)] + (["--replace"] if replace else [])
    result = run("vorlen-cli", *args)
    assert result.status == 1, result
    assert len(result.err_lines) == 1, result
    assert "Read-only file system" in result.err_lines[0], result
    assert "Installed" not in result.out
    assert_bottle_whole(bottles, old_tree)
    assert_nothing_left(tmp_dir)


def test_missing_bottles_directory_below_a_read_only_parent(run, scripted_server, tmp_path,
                                                            tmp_dir):
    parent = tmp_path / "data"
    parent.mkdir()
    with mounted("-t", "tmpfs", "-o", "size=1m,ro", "tmpfs", target=parent):
        serve_listing(scripted_server, download=NEW_ARCHIVE)
        result = run("vorlen-cli", *install_args(scripted_server.url, parent / "bottles"))
        assert result.status == 1, result
        assert len(result.err_lines) == 1, result
        assert "Read-only file system" in result.err_lines[0], result
        assert downloads_of(scripted_server) == []
        assert os.listdir(parent) == []
    assert_nothing_left(tmp_dir)


# ---------------------------------------------------------------------------
# wizard-upload: packing onto a full disk, and every way the upload can end
# badly. The packed archive never outlives the run and the bottle is not
# touched.

@pytest.fixture
def local_bottles(tmp_path):
    """local_bottles(exe_size) makes a Bottles directory with one bottle,
    "Game-Dir", whose game holds `exe_size` bytes of noise; returns it."""
    def make(exe_size=64 * 1024):
        root = tmp_path / "local"
        root.mkdir()
        make_sample_bottle(root, "Game-Dir", exe_size=exe_size)
        return root
    return make


# Noise enough to make an archive larger than what the socket buffers take
# in, so a server that stops reading stops the upload midway.
LARGE = 8 * MIB


def wizard_upload(run, url, local, **options):
    return run("vorlen-cli", "--server", url, "wizard-upload", "--bottles-dir", local,
               input="1\n\n\n\n\n", **options)


def test_full_tmp_during_packing(run, scripted_server, small_tmp, local_bottles):
    tmp_dir = small_tmp("256k")
    local = local_bottles(MIB)
    before = tree_on_disk(local)
    result = wizard_upload(run, scripted_server.url, local)
    assert result.status == 1, result
    assert len(result.err_lines) == 1, result
    assert result.err_lines[0].startswith("Error: not enough space in %s for the archive: "
                                          % tmp_dir), result
    assert "Backup created" not in result.out
    assert scripted_server.requests == []
    assert tree_on_disk(local) == before
    assert_nothing_left(tmp_dir)


# (case, reply to the upload, pattern of the one error line)
UPLOAD_FAULTS = [
    # The request never went out whole: it was not sent.
    ("connection closed mid-upload", Reply(body_limit=64 * 1024, close=True),
     r"Connection error: \[Errno (32|104)\] .+"),
    ("connection reset mid-upload", Reply(body_limit=64 * 1024, reset=True),
     r"Connection error: \[Errno (32|104)\] .+"),
    ("refused mid-upload with 413", Reply(413, "too large", body_limit=64 * 1024),
     re.escape("HTTP 413: too large")),
    ("connection closed after the upload", Reply(close=True), r"Error: .+"),
    ("500 with a body", Reply(500, "quota exceeded"), re.escape("HTTP 500: quota exceeded")),
    ("502 with an empty body", Reply(502), re.escape("HTTP 502: Bad Gateway")),
    ("301", Reply(301, headers=[("Location", "/elsewhere")]),
     re.escape("HTTP 301: Moved Permanently")),
    ("invalid JSON", Reply(200, b'{"id": 7, "name": '), r"Error: .+"),
    ("JSON that is not an object", Reply(200, b"[]"), r"Error: .+"),
    ("id of the wrong type", Reply(200, json.dumps({"id": "7", "name": "Game"})),
     r"Error: .*'id'.*"),
    ("id larger than 64 bits", Reply(200, json.dumps({"id": BIG_ID, "name": "Game"})),
     r"Error: .*'id'.*"),
    ("name of the wrong type", Reply(200, json.dumps({"id": 7, "name": 7})), r"Error: .*'name'.*"),
]


@pytest.mark.parametrize("case, reply, line", UPLOAD_FAULTS, ids=[row[0] for row in UPLOAD_FAULTS])
def test_upload_faults(run, scripted_server, local_bottles, tmp_dir, case, reply, line):
    local = local_bottles(LARGE if reply.body_limit is not None else 64 * 1024)
    before = tree_on_disk(local)
    scripted_server.add(reply)
    result = wizard_upload(run, scripted_server.url, local)
    assert result.status == 1, result
    assert len(result.err_lines) == 1, result
    assert re.fullmatch(line, result.err_lines[0]), result
    assert not result.err_lines[0].startswith("File error:"), result
    assert "Uploaded" not in result.out
    assert len(scripted_server.requests) == 1
    assert tree_on_disk(local) == before
    assert_nothing_left(tmp_dir)


def test_huge_upload_answer_fails_within_bounded_memory(run, scripted_server, local_bottles,
                                                        tmp_dir):
    needs_memory_limit()
    length, stream = json_stream(400)
    scripted_server.add(Reply(200, stream=stream, stream_length=length))
    result = wizard_upload(run, scripted_server.url, local_bottles(),
                           preexec_fn=limit_memory(1024))
    assert result.status == 1, result
    assert len(result.err_lines) == 1, result
    assert result.err_lines[0].startswith("Error: the server's answer is larger than"), result
    assert_nothing_left(tmp_dir)


# ---------------------------------------------------------------------------
# Signals at each stage. The program cleans up and then dies by the signal
# itself; SIGKILL allows no cleanup, and the next install must cope with
# what it left. Each signal comes at a point the test controls: the server
# holds the download back at a byte it chooses, or it stops reading the
# upload, and the test signals once the server says it got there. The
# stages after the download (extraction, staging and the swap, packing)
# run at the machine's own pace; their interrupts are unit tests, in a
# child whose own progress reports raise the signal.

def start(program_env, args, answers=b""):
    """Starts vorlen-cli with `answers` as its whole standard input."""
    read_end, write_end = os.pipe()
    os.write(write_end, answers)
    os.close(write_end)
    try:
        return subprocess.Popen([str(program_path("vorlen-cli")), *map(str, args)],
                                stdin=read_end, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=program_env, cwd=program_env["HOME"])
    finally:
        os.close(read_end)


def finish(process):
    try:
        return process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()


# An archive the check accepts as far as it goes: the part sent before the
# pause is a clean start of a real archive, so nothing but the signal ends
# the install.
DOWNLOADED = tar_gz(new_members(extra=[regular("inside/noise.bin", noise(MIB))]))


def held_download():
    """A download answer that sends the head and the first 64 KiB of a
    1 MiB archive, then holds the rest back."""
    return Reply(200, DOWNLOADED, pause_at=64 * 1024)


def start_held_install(program_env, server, bottles):
    """Starts an install --replace and returns it once the server holds its
    download back."""
    reply = held_download()
    serve_listing(server, download=reply)
    process = start(program_env, install_args(server.url, bottles))
    wait_for_server(process, reply.paused, "the download")
    return process


INTERRUPTS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


@pytest.mark.parametrize("sig", INTERRUPTS, ids=[s.name for s in INTERRUPTS])
def test_interrupted_download(program_env, scripted_server, bottles, old_tree, tmp_dir, sig):
    process = start_held_install(program_env, scripted_server, bottles)
    process.send_signal(sig)
    out, err = finish(process)
    assert process.returncode == -sig, err
    # An interrupt is no failure to report: the signal says it all.
    assert err == b""
    assert b"Installed" not in out
    assert_bottle_whole(bottles, old_tree)
    assert_nothing_left(tmp_dir)


def test_install_after_a_killed_download(program_env, scripted_server, bottles, old_tree,
                                         tmp_dir):
    process = start_held_install(program_env, scripted_server, bottles)
    process.kill()
    finish(process)
    assert process.returncode == -signal.SIGKILL
    assert tree_on_disk(bottles / "game") == old_tree
    left_in_tmp = set(os.listdir(tmp_dir))

    scripted_server.route("GET", "/archives/1/download", Reply(200, NEW_ARCHIVE))
    again = start(program_env, install_args(scripted_server.url, bottles))
    out, err = finish(again)
    assert again.returncode == 0, err
    assert err == b""
    assert out.decode().endswith("Installed bottle 'game' to %s/game\n" % bottles)
    assert_bottle_whole(bottles, NEW_TREE)
    # The killed run's working area may stay; the second run adds nothing.
    assert set(os.listdir(tmp_dir)) <= left_in_tmp


@pytest.mark.parametrize("sig", INTERRUPTS, ids=[s.name for s in INTERRUPTS])
def test_interrupted_upload(program_env, scripted_server, local_bottles, tmp_dir, sig):
    local = local_bottles(LARGE)
    before = tree_on_disk(local)
    # The server takes a little of the body and then waits forever.
    scripted_server.add(Reply(body_limit=64 * 1024, stall=3600))
    process = start(program_env, ["--server", scripted_server.url, "wizard-upload",
                                  "--bottles-dir", local], b"1\n\n\n\n\n")
    if scripted_server.wait_for_requests(1) is None:
        process.kill()
        pytest.fail("the upload never reached the server: %r" % (finish(process),))
    process.send_signal(sig)
    out, err = finish(process)
    assert process.returncode == -sig, err
    assert err == b""
    assert b"Uploaded" not in out
    assert tree_on_disk(local) == before
    assert_nothing_left(tmp_dir)


# ---------------------------------------------------------------------------
# Two installs of the same bottle at once.

def queue_gated_downloads(server, archives):
    """Queues one download answer per archive; each sends its bytes only
    once every install has asked for one, so all of them are past their
    check of the target and race each other from there."""
    gate = threading.Barrier(len(archives), timeout=60)
    for data in archives:
        def stream(data=data):
            gate.wait()
            yield data
        server.add(Reply(200, stream=stream, stream_length=len(data)))


def test_two_replacing_installs_at_once(program_env, scripted_server, bottles, tmp_dir):
    first = new_members(tag="First", files=600)
    second = new_members(tag="Second", files=400, extra=[regular("inside/only-second", "x")])
    serve_listing(scripted_server)
    queue_gated_downloads(scripted_server, [tar_gz(first), tar_gz(second)])
    processes = [start(program_env, install_args(scripted_server.url, bottles)) for _ in range(2)]
    results = [(p, *finish(p)) for p in processes]
    for process, out, err in results:
        assert process.returncode == 0, err
        assert err == b""
    assert_bottle_whole(bottles, tree_of_members(first), tree_of_members(second))
    assert_nothing_left(tmp_dir)


def test_two_new_installs_at_once(program_env, scripted_server, tmp_path, tmp_dir):
    bottles = tmp_path / "fresh"
    archives = {tag: new_members(tag=tag, files=300) for tag in ("First", "Second")}
    serve_listing(scripted_server)
    queue_gated_downloads(scripted_server, [tar_gz(members) for members in archives.values()])
    processes = [start(program_env, ["--server", scripted_server.url, "install", "game",
                                     "--bottles-dir", bottles]) for _ in range(2)]
    results = [(p, *finish(p)) for p in processes]
    assert sorted(process.returncode for process, _, _ in results) == [0, 1], results
    for process, out, err in results:
        if process.returncode == 1:
            assert err.decode() == ("Bottle already exists: %s/game\n"
                                    "Use --replace to overwrite it.\n" % bottles)
            assert b"Installed" not in out
    assert_bottle_whole(bottles, *map(tree_of_members, archives.values()))
    assert_nothing_left(tmp_dir)
