"""Upload and download as a user runs them: the exact bytes the server
receives, where downloads land, and how broken answers end."""

import gzip
import hashlib
import json
import os
import re
import random
import subprocess

import pytest

from scripted_server import Reply

pytestmark = pytest.mark.usefixtures("settings_file")

BOUNDARY = b"----StzyoqyZpgwgxlc5XU6ELcpMwRr6dC"
CREATED = Reply(201, json.dumps({"id": 12, "name": "My Game"}),
                headers=[("Content-Type", "application/json")])


def field_part(name, value):
    return (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"" + name.encode()
            + b"\"\r\n\r\n" + value.encode() + b"\r\n")


def file_part(file_name, content_type, content):
    return (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\""
            + file_name.encode() + b"\"\r\nContent-Type: " + content_type.encode()
            + b"\r\n\r\n" + content + b"\r\n--" + BOUNDARY + b"--\r\n")


ALL_OPTIONS = [("--bottle-name", "bottle_name", "my-game"), ("--description", "description", "A: b"),
               ("--tags", "tags", "gog,rpg"), ("--arch", "arch", "win64"),
               ("--runner", "runner", "soda-9.0-1"), ("--windows-version", "windows_version", "win10")]

# (case, file path below the test dir, content, extra arguments, expected fields, sent name, type)
UPLOADS = [
    ("only a name", "game.tar.gz", b"\x1f\x8bdata", [], [("name", "My Game")], "game.tar.gz",
     "application/gzip"),
    ("all seven fields", "game.tgz", b"x" * 5000,
     [arg for option, _, value in ALL_OPTIONS for arg in (option, value)],
     [("name", "My Game")] + [(field, value) for _, field, value in ALL_OPTIONS], "game.tgz",
     "application/gzip"),
    ("empty file", "empty.gz", b"", [], [("name", "My Game")], "empty.gz", "application/gzip"),
    ("non-ASCII and double-quote name", 'Spi\u00eble "2".tar.gz', b"abc", [], [("name", "My Game")],
     'Spi\u00eble "2".tar.gz', "application/gzip"),
    ("TGZ in capitals", "GAME.TGZ", b"abc", [], [("name", "My Game")], "GAME.TGZ",
     "application/octet-stream"),
    ("a path in another directory", "sub/dir/other.bin", b"\x00\r\n--", [], [("name", "My Game")],
     "other.bin", "application/octet-stream"),
]


@pytest.mark.parametrize("program", ["vorlen-cli", "client"])
@pytest.mark.parametrize("case, path, content, extra, fields, sent_name, content_type", UPLOADS,
                         ids=[row[0] for row in UPLOADS])
def test_upload_sends_the_exact_body(run, scripted_server, tmp_path, program, case, path, content,
                                     extra, fields, sent_name, content_type):
    archive = tmp_path / path
    archive.parent.mkdir(parents=True, exist_ok=True)
    archive.write_bytes(content)
    scripted_server.add(CREATED)
    result = run(program, "--server", scripted_server.url, "upload", archive, "--name", "My Game",
                 *extra)
    assert result.status == 0, result
    assert result.out == "Uploaded archive #12: My Game\n"
    assert result.stderr == b""
    request, = scripted_server.requests
    expected = b"".join(field_part(n, v) for n, v in fields) + file_part(sent_name, content_type,
                                                                         content)
    assert request.request_line == "POST /archives HTTP/1.1"
    assert request.body == expected
    assert request.header("Content-Length") == str(len(expected))
    assert request.header("Content-Type") == "multipart/form-data; boundary=" + BOUNDARY.decode()
    assert request.header("Expect") is None
    assert request.header("Transfer-Encoding") is None


# (case, name in the server's answer, the name printed)
ANSWER_NAMES = [("plain", "Saved Game", "Saved Game"), ("empty", "", "-"), ("null", None, "-")]


@pytest.mark.parametrize("case, name, shown", ANSWER_NAMES, ids=[row[0] for row in ANSWER_NAMES])
def test_upload_prints_the_answer_name(run, scripted_server, tmp_path, case, name, shown):
    (tmp_path / "a.tar.gz").write_bytes(b"z")
    scripted_server.add(Reply(201, json.dumps({"id": 4, "name": name})))
    result = run("client", "--server", scripted_server.url, "upload", "a.tar.gz", "--name", "x")
    assert (result.status, result.out, result.stderr) == (0, "Uploaded archive #4: %s\n" % shown,
                                                          b""), result


def test_upload_with_an_empty_name_sends_no_name_part(run, scripted_server, tmp_path):
    (tmp_path / "a.tar.gz").write_bytes(b"z")
    scripted_server.add(CREATED)
    result = run("vorlen-cli", "--server", scripted_server.url, "upload", "a.tar.gz", "--name", "")
    assert result.status == 0, result
    assert scripted_server.requests[0].body == file_part("a.tar.gz", "application/gzip", b"z")


def test_upload_of_a_large_file_streams_it_whole(run, tmp_path):
    from scripted_server import ScriptedServer
    content = bytes(range(256)) * (40 * 1024 * 4)  # 40 MiB
    (tmp_path / "big.tar.gz").write_bytes(content)
    with ScriptedServer(keep_bodies=False) as server:
        server.add(CREATED)
        result = run("vorlen-cli", "--server", server.url, "upload", "big.tar.gz", "--name", "My Game")
        assert result.status == 0, result
        request, = server.requests
    expected = field_part("name", "My Game") + file_part("big.tar.gz", "application/gzip", content)
    assert request.complete
    assert request.body_size == len(expected)
    assert request.body_sha256 == hashlib.sha256(expected).hexdigest()


# (case, how the file is prepared, reply, expected status, expected error line or prefix)
UPLOAD_FAILURES = [
    ("missing file", None, None, 1,
     "File error: [Errno 2] No such file or directory: 'missing/game.tar.gz'"),
    ("a directory", "dir", None, 1, "Error: "),
    ("answer without name", "file", Reply(201, '{"id": 3}'), 1, "Error: "),
    ("answer without id", "file", Reply(201, '{"name": "x"}'), 1, "Error: "),
    ("answer is not JSON", "file", Reply(201, "stored"), 1, "Error: "),
    ("server refuses", "file", Reply(413, "Too large"), 1, "HTTP 413: Too large"),
]


@pytest.mark.parametrize("program", ["vorlen-cli", "client"])
@pytest.mark.parametrize("case, prepare, reply, status, line", UPLOAD_FAILURES,
                         ids=[row[0] for row in UPLOAD_FAILURES])
def test_upload_failures(run, scripted_server, tmp_path, program, case, prepare, reply, status, line):
    path = "missing/game.tar.gz"
    if prepare == "dir":
        path = "adir"
        (tmp_path / path).mkdir()
    elif prepare == "file":
        path = "game.tar.gz"
        (tmp_path / path).write_bytes(b"data")
    if reply is not None:
        scripted_server.add(reply)
    result = run(program, "--server", scripted_server.url, "upload", path, "--name", "x")
    assert result.status == status, result
    assert len(result.err_lines) == 1, result
    assert result.err_lines[0].startswith(line), result
    if line != "Error: " and not line.startswith("HTTP"):
        assert result.err_lines[0] == line
    if reply is None:
        assert scripted_server.requests == []
    assert "Uploaded" not in result.out


def test_upload_to_a_refused_port(run, refused_url, tmp_path):
    (tmp_path / "a.tar.gz").write_bytes(b"z")
    result = run("vorlen-cli", "--server", refused_url, "upload", "a.tar.gz", "--name", "x")
    assert result.status == 1
    assert result.err == "Connection error: [Errno 111] Connection refused\n"


PAYLOAD = b"\x1f\x8b" + bytes(range(256)) * 20


def archive_reply(body=PAYLOAD, headers=(), **kwargs):
    return Reply(200, body, headers=list(headers), **kwargs)


# (case, reply, output relative to the test dir (a trailing "/" means an
#  existing directory), expected file relative to the test dir)
DOWNLOADS = [
    ("directory without Content-Disposition", archive_reply(), "out/", "out/archive-5.bin"),
    ("directory with Content-Disposition",
     archive_reply(headers=[("Content-Disposition", 'attachment; filename="game.tar.gz"')]),
     "out/", "out/game.tar.gz"),
    ("filename* in UTF-8",
     archive_reply(headers=[("Content-Disposition",
                             "attachment; filename=\"x\"; filename*=UTF-8''Sp%C3%AFel%20%E2%82%AC.tgz")]),
     "out/", "out/Sp\u00efel \u20ac.tgz"),
    ("name with directory parts",
     archive_reply(headers=[("Content-Disposition", 'attachment; filename="../../etc/evil.tgz"')]),
     "out/", "out/evil.tgz"),
    ("dot-dot offered",
     archive_reply(headers=[("Content-Disposition", 'attachment; filename=".."')]),
     "out/", "out/archive-5.bin"),
    ("Content-Type name",
     archive_reply(headers=[("Content-Type", 'application/gzip; name="typed.tgz"')]),
     "out/", "out/typed.tgz"),
    ("hidden name offered",
     archive_reply(headers=[("Content-Disposition", 'attachment; filename=".bashrc"')]),
     "out/", "out/archive-5.bin"),
    ("hidden name after directory parts",
     archive_reply(headers=[("Content-Disposition", 'attachment; filename="home/.profile"')]),
     "out/", "out/archive-5.bin"),
    ("NUL byte in the decoded name",
     archive_reply(headers=[("Content-Disposition", "attachment; filename*=UTF-8''a%00.tgz")]),
     "out/", "out/archive-5.bin"),
    ("newline and escape in the decoded name",
     archive_reply(headers=[("Content-Disposition",
                             "attachment; filename*=UTF-8''a%0Ab%1B%5B31m.tar.gz")]),
     "out/", "out/archive-5.bin"),
    ("C1 control in the Content-Type name",
     archive_reply(headers=[("Content-Type", "application/gzip; name*=UTF-8''a%C2%9B.tgz")]),
     "out/", "out/archive-5.bin"),
    ("name longer than 255 bytes",
     archive_reply(headers=[("Content-Disposition", 'attachment; filename="%s.tgz"' % ("n" * 252))]),
     "out/", "out/archive-5.bin"),
    ("name of 255 bytes",
     archive_reply(headers=[("Content-Disposition", 'attachment; filename="%s.tgz"' % ("n" * 251))]),
     "out/", "out/%s.tgz" % ("n" * 251)),
    ("path that does not exist yet",
     archive_reply(headers=[("Content-Disposition", 'attachment; filename="offered.tgz"')]),
     "mine.tgz", "mine.tgz"),
    ("no Content-Length", archive_reply(content_length=False), "a.bin", "a.bin"),
    ("zero Content-Length on an empty body", archive_reply(b""), "a.bin", "a.bin"),
    ("plus-signed Content-Length",
     archive_reply(headers=[("Content-Length", "+%d" % len(PAYLOAD))]), "a.bin", "a.bin"),
    ("empty body", archive_reply(b"", content_length=False), "a.bin", "a.bin"),
    ("trickled body", archive_reply(trickle=(700, 0.01)), "a.bin", "a.bin"),
]


@pytest.mark.parametrize("program", ["vorlen-cli", "client"])
@pytest.mark.parametrize("case, reply, output, expected", DOWNLOADS, ids=[row[0] for row in DOWNLOADS])
def test_download_lands_where_expected(run, scripted_server, tmp_path, program, case, reply, output,
                                       expected):
    if output.endswith("/"):
        (tmp_path / output).mkdir()
    scripted_server.add(reply)
    result = run(program, "--server", scripted_server.url, "download", "5", output)
    assert result.status == 0, result
    assert result.out == "Downloaded to %s\n" % expected
    assert result.stderr == b""
    assert (tmp_path / expected).read_bytes() == reply.body_bytes()
    written = [p.relative_to(tmp_path) for p in tmp_path.rglob("*") if p.is_file()]
    assert [str(p) for p in written if p.parts[0] not in ("home", "tmp")] == [expected]
    assert scripted_server.requests[0].request_line == "GET /archives/5/download HTTP/1.1"


def test_download_overwrites_an_existing_file(run, scripted_server, tmp_path):
    (tmp_path / "old.tgz").write_bytes(b"previous content that is longer than the new one" * 100)
    scripted_server.add(archive_reply(b"new"))
    result = run("vorlen-cli", "--server", scripted_server.url, "download", "5", "old.tgz")
    assert result.status == 0, result
    assert (tmp_path / "old.tgz").read_bytes() == b"new"


@pytest.mark.parametrize("program", ["vorlen-cli", "client"])
def test_download_404_leaves_the_destination_untouched(run, scripted_server, tmp_path, program):
    (tmp_path / "keep.tgz").write_bytes(b"precious")
    scripted_server.add(Reply(404, "Archive not found"))
    result = run(program, "--server", scripted_server.url, "download", "9", "keep.tgz")
    assert result.status == 1
    assert result.err == "HTTP 404: Archive not found\n"
    assert (tmp_path / "keep.tgz").read_bytes() == b"precious"
    assert result.stdout == b""


# (case, reply) for answers that break off: never reported as success.
BROKEN_DOWNLOADS = [
    ("connection dropped mid-body", archive_reply(drop_after=100)),
    ("negative Content-Length", archive_reply(headers=[("Content-Length", "-5")])),
    ("reset mid-body", archive_reply(drop_after=10, trickle=(5, 0.01))),
]


@pytest.mark.parametrize("case, reply", BROKEN_DOWNLOADS, ids=[row[0] for row in BROKEN_DOWNLOADS])
def test_broken_download_fails(run, scripted_server, case, reply):
    scripted_server.add(reply)
    result = run("vorlen-cli", "--server", scripted_server.url, "download", "5", "a.bin")
    assert result.status == 1, result
    assert len(result.err_lines) == 1, result
    assert "Downloaded" not in result.out


HALF_GZIP = gzip.compress(random.Random(5).randbytes(100000), mtime=0)[:50000]

# (case, reply, the file before, the file after, error line): answers that
# cannot be the whole archive, whatever the connection says.
TWO_WAYS = "Error: the server's answer is malformed: it has both Content-Length and Transfer-Encoding"

NOT_WHOLE = [
    # An answer framed both ways is refused before its body is written.
    ("chunks that end before the announced length",
     Reply(raw=b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"5\r\nhello\r\n0\r\n\r\n"),
     b"precious", b"precious", TWO_WAYS),
    ("chunks that run on past the announced length",
     Reply(raw=b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nTransfer-Encoding: chunked\r\n\r\n"
               + b"400\r\n" + PAYLOAD[:1024] + b"\r\n" + b"400\r\n" + PAYLOAD[1024:2048] + b"\r\n"),
     b"precious", b"precious", TWO_WAYS),
    ("a part to a request for the whole archive",
     Reply(206, PAYLOAD[:100], headers=[("Content-Range", "bytes 0-99/%d" % len(PAYLOAD))]),
     b"precious", b"precious",
     "Error: the server answered 206 Partial Content to a request for the whole archive"),
    # Without a length the body ends with the connection; gzip data says
    # where it ends itself.
    ("gzip data without a length, cut inside a member",
     Reply(raw=b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + HALF_GZIP),
     b"precious", HALF_GZIP,
     "Error: the download ended after %d bytes, which is not where its gzip data ends "
     "(cannot read archive 'a.bin': unexpected end of compressed data)" % len(HALF_GZIP)),
    ("gzip magic alone without a length",
     Reply(raw=b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n\x1f\x8b"),
     b"precious", b"\x1f\x8b",
     "Error: the download ended after 2 bytes, which is not where its gzip data ends "
     "(cannot read archive 'a.bin': unexpected end of compressed data)"),
]


@pytest.mark.parametrize("program", ["vorlen-cli", "client"])
@pytest.mark.parametrize("case, reply, before, after, line", NOT_WHOLE,
                         ids=[row[0] for row in NOT_WHOLE])
def test_download_succeeds_only_with_the_whole_archive(run, scripted_server, tmp_path, program,
                                                       case, reply, before, after, line):
    (tmp_path / "a.bin").write_bytes(before)
    scripted_server.add(reply)
    result = run(program, "--server", scripted_server.url, "download", "5", "a.bin")
    assert result.status == 1, result
    assert result.stdout == b""
    assert result.err == line + "\n"
    assert (tmp_path / "a.bin").read_bytes() == after


def plant_link_outside(out, tmp_path):
    (tmp_path / "outside.txt").write_bytes(b"not yours")
    os.symlink(tmp_path / "outside.txt", out / "game.tgz")


def plant_dangling_link(out, tmp_path):
    os.symlink(tmp_path / "created-by-server", out / "game.tgz")


def plant_relative_link(out, tmp_path):
    (tmp_path / "outside.txt").write_bytes(b"not yours")
    os.symlink("../outside.txt", out / "game.tgz")


# (case, what sits at the server-offered name, what the refusal names)
PLANTED = [
    ("link to a file outside", plant_link_outside, "a symbolic link"),
    ("relative link to a file outside", plant_relative_link, "a symbolic link"),
    ("dangling link", plant_dangling_link, "a symbolic link"),
    ("FIFO", lambda out, tmp_path: os.mkfifo(out / "game.tgz"), "a FIFO"),
    ("directory", lambda out, tmp_path: (out / "game.tgz").mkdir(), "a directory"),
]


@pytest.mark.parametrize("case, plant, kind", PLANTED, ids=[row[0] for row in PLANTED])
def test_download_never_writes_a_server_named_file_but_a_regular_one(run, scripted_server, tmp_path,
                                                                     case, plant, kind):
    out = tmp_path / "out"
    out.mkdir()
    plant(out, tmp_path)
    before = {p: os.lstat(p).st_mode for p in tmp_path.rglob("*") if p.parts[-1] != "home"}
    scripted_server.add(archive_reply(
        headers=[("Content-Disposition", 'attachment; filename="game.tgz"')]))
    result = run("vorlen-cli", "--server", scripted_server.url, "download", "5", "out", timeout=20)
    assert result.status == 1, result
    assert result.err == ("Error: will not write the server-named file 'out/game.tgz': it is %s\n"
                          % kind), result
    assert result.stdout == b""
    after = {p: os.lstat(p).st_mode for p in tmp_path.rglob("*") if p.parts[-1] != "home"}
    assert after == before
    if (tmp_path / "outside.txt").exists():
        assert (tmp_path / "outside.txt").read_bytes() == b"not yours"
    assert not (tmp_path / "created-by-server").exists()


def test_download_never_replaces_a_file_under_a_name_the_server_chose(run, scripted_server, tmp_path):
    (tmp_path / "dl").mkdir()
    (tmp_path / "dl" / "notes.txt").write_bytes(b"the user's notes")
    scripted_server.add(archive_reply(
        headers=[("Content-Disposition", 'attachment; filename="notes.txt"')]))
    result = run("vorlen-cli", "--server", scripted_server.url, "download", "5", "dl/")
    assert result.status == 1, result
    assert result.stdout == b""
    assert result.err == ("Error: will not replace 'dl/notes.txt' with the download: the server "
                          "chose that name, and it is already taken\n")
    assert (tmp_path / "dl" / "notes.txt").read_bytes() == b"the user's notes"
    assert os.listdir(tmp_path / "dl") == ["notes.txt"]


# (case, reply, the error line; none for success)
REPLACING = [
    ("whole", archive_reply(), None),
    ("broken off", archive_reply(drop_after=100),
     "Error: connection lost while reading the answer: transfer closed with %d bytes remaining "
     "to read" % (len(PAYLOAD) - 100)),
]


@pytest.mark.parametrize("output", ["out/", "out/archive-5.bin"])
@pytest.mark.parametrize("case, reply, line", REPLACING, ids=[row[0] for row in REPLACING])
def test_download_replacing_a_file_leaves_its_other_names_their_bytes(run, scripted_server,
                                                                      tmp_path, output, case,
                                                                      reply, line):
    out = tmp_path / "out"
    out.mkdir()
    (out / "archive-5.bin").write_bytes(b"the earlier archive")
    os.link(out / "archive-5.bin", out / "keep.tgz")
    scripted_server.add(reply)
    result = run("vorlen-cli", "--server", scripted_server.url, "download", "5", output)
    if line is None:
        assert (result.status, result.out, result.stderr) == (0, "Downloaded to out/archive-5.bin\n",
                                                              b""), result
        assert (out / "archive-5.bin").read_bytes() == PAYLOAD
    else:
        assert (result.status, result.stdout, result.err) == (1, b"", line + "\n"), result
        # What arrived stays under the name, as after any failed download.
        assert (out / "archive-5.bin").read_bytes() == PAYLOAD[:100]
    assert (out / "keep.tgz").read_bytes() == b"the earlier archive"
    assert sorted(os.listdir(out)) == ["archive-5.bin", "keep.tgz"]


@pytest.mark.parametrize("program", ["vorlen-cli", "client"])
def test_a_failed_download_under_the_offered_name_can_be_run_again(run, scripted_server, tmp_path,
                                                                   program):
    (tmp_path / "dl").mkdir()
    offered = [("Content-Disposition", 'attachment; filename="game.tgz"')]
    scripted_server.add(archive_reply(headers=offered, drop_after=100),
                        archive_reply(headers=offered))
    failed = run(program, "--server", scripted_server.url, "download", "5", "dl")
    assert failed.status == 1, failed
    assert failed.stdout == b""
    assert failed.err == ("Error: connection lost while reading the answer: transfer closed with "
                          "%d bytes remaining to read\n" % (len(PAYLOAD) - 100))
    assert os.listdir(tmp_path / "dl") == []
    again = run(program, "--server", scripted_server.url, "download", "5", "dl")
    assert (again.status, again.out, again.stderr) == (0, "Downloaded to dl/game.tgz\n", b""), again
    assert (tmp_path / "dl" / "game.tgz").read_bytes() == PAYLOAD
    assert os.listdir(tmp_path / "dl") == ["game.tgz"]


def test_download_into_a_home_never_creates_a_hidden_file(run, scripted_server, tmp_path):
    home = tmp_path / "home"
    before = set(os.listdir(home))
    scripted_server.add(archive_reply(
        headers=[("Content-Disposition", 'attachment; filename=".profile"')]))
    result = run("vorlen-cli", "--server", scripted_server.url, "download", "5", str(home))
    assert result.status == 0, result
    assert result.out == "Downloaded to %s\n" % (home / "archive-5.bin")
    assert set(os.listdir(home)) == before | {"archive-5.bin"}


def test_download_follows_a_link_the_user_named(run, scripted_server, tmp_path):
    (tmp_path / "real.tgz").write_bytes(b"old content, longer than the new one" * 100)
    os.symlink("real.tgz", tmp_path / "mine.tgz")
    scripted_server.add(archive_reply())
    result = run("vorlen-cli", "--server", scripted_server.url, "download", "5", "mine.tgz")
    assert result.status == 0, result
    assert result.out == "Downloaded to mine.tgz\n"
    assert os.path.islink(tmp_path / "mine.tgz")
    assert (tmp_path / "real.tgz").read_bytes() == PAYLOAD


@pytest.fixture
def small_disk(tmp_path):
    """An 8 MiB tmpfs at tmp_path/small, unmounted after the test."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(mount_point)],
                          capture_output=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: %s" % done.stderr.decode(errors="replace").strip())
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=True)


@pytest.mark.parametrize("output, expected", [("small/full.bin", "small/full.bin"),
                                              ("small", "small/archive-5.bin")])
def test_download_stops_short_of_the_disks_reserve(run, scripted_server, small_disk, output,
                                                    expected):
    # Without a Content-Length nothing can be checked first: the download
    # stops while the body arrives, leaving what other programs need.
    body = bytes(range(256)) * (12 * 4096)  # 12 MiB
    scripted_server.add(archive_reply(body, content_length=False))
    result = run("vorlen-cli", "--server", scripted_server.url, "download", "5", output)
    assert result.status == 1, result
    assert re.fullmatch(r"Error: not enough space in small for the download: \d+\.\d MB needed, "
                        r"8\.0 MB free(, of which 0\.2 MB stays free for other programs)?\n",
                        result.err), result
    assert "Downloaded" not in result.out
    # What was written stays, and is the start of the body; the reserve
    # (1/32 of the 8 MiB) is still free.
    kept = (small_disk.parent / expected).read_bytes()
    assert 0 < len(kept) < len(body) and body.startswith(kept)
    info = os.statvfs(small_disk)
    assert info.f_bavail * info.f_frsize >= 8 * 1048576 // 32


def free_mb(path):
    info = os.statvfs(path)
    return "%.1f" % (info.f_bavail * info.f_frsize / 1048576)


@pytest.mark.parametrize("output, expected", [("small/full.bin", "small/full.bin"),
                                              ("small", "small/archive-5.bin")])
def test_download_that_cannot_fit_fails_before_writing(run, scripted_server, small_disk, output,
                                                       expected):
    """An announced size larger than the free space fails at once, naming
    the place, and leaves an existing file as it was."""
    (small_disk / "keep.bin").write_bytes(b"k" * (2 << 20))
    (small_disk.parent / expected).write_bytes(b"old content")
    free = free_mb(small_disk)
    body = bytes(range(256)) * (12 * 4096)  # 12 MiB
    scripted_server.add(archive_reply(body))
    result = run("vorlen-cli", "--server", scripted_server.url, "download", "5", output)
    assert result.status == 1, result
    assert result.err == ("Error: not enough space in small for the download: "
                          "12.0 MB needed, %s MB free\n" % free)
    assert result.out == ""
    assert (small_disk.parent / expected).read_bytes() == b"old content"
    assert sorted(os.listdir(small_disk)) == sorted(["keep.bin", os.path.basename(expected)])


def test_download_that_fits_only_over_the_old_file_succeeds(run, scripted_server, small_disk):
    """The space of the file a download replaces counts as free."""
    (small_disk / "game.tar.gz").write_bytes(bytes(6 << 20))
    body = bytes(range(256)) * (6 * 4096)  # 6 MiB, more than is free
    assert os.statvfs(small_disk).f_bavail * os.statvfs(small_disk).f_frsize < len(body)
    scripted_server.add(archive_reply(body))
    result = run("vorlen-cli", "--server", scripted_server.url, "download", "5",
                 "small/game.tar.gz")
    assert result.status == 0, result
    assert (small_disk / "game.tar.gz").read_bytes() == body


def test_download_into_a_missing_directory(run, scripted_server):
    scripted_server.add(archive_reply())
    result = run("vorlen-cli", "--server", scripted_server.url, "download", "5", "missing/x.tgz")
    assert result.status == 1
    assert result.err == "File error: [Errno 2] No such file or directory: 'missing/x.tgz'\n"


def test_round_trip_through_the_bundled_server(run, archive_server, tmp_path):
    content = bytes(range(256)) * 4096
    (tmp_path / "bottle.tar.gz").write_bytes(content)
    up = run("vorlen-cli", "--server", archive_server.url, "upload", "bottle.tar.gz",
             "--name", "Round Trip", "--bottle-name", "round-trip", "--arch", "win64")
    assert up.status == 0, up
    record, = archive_server.records()
    assert up.out == "Uploaded archive #%d: Round Trip\n" % record["id"]
    assert (record["bottle_name"], record["arch"], record["size_bytes"]) == ("round-trip", "win64",
                                                                            len(content))
    (tmp_path / "dl").mkdir()
    down = run("vorlen-cli", "--server", archive_server.url, "download", record["id"], "dl")
    assert down.status == 0, down
    assert (tmp_path / "dl" / "bottle.tar.gz").read_bytes() == content
