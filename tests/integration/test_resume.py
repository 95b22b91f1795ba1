"""A download whose connection breaks is taken up where it stopped when the
server offers byte ranges and a strong validator: the second request asks
for the rest of that version, a changed archive comes back whole, a part
of another version is never joined (the whole archive is asked for again),
a part that does not fit is refused, and a server that offers no ranges
gets no second request, as before. Attempts are bounded whatever the
server does. install goes on with its check from where it was, or starts
it over with the file.

The programs run with the quick_waits library preloaded, so the waits
between attempts take no real time."""

import hashlib
import json
import os
import re
import signal
import subprocess

import pytest

from archives import bottle, regular, tar_gz
from conftest import bin_dir, program_path
from scripted_server import Reply, part_of

pytestmark = pytest.mark.usefixtures("settings_file")

PROGRAMS = ["vorlen-cli", "client"]


@pytest.fixture
def program_env(program_env):
    """The environment of every program run here: the waits between
    download attempts shortened by the preloaded test library."""
    shim = bin_dir() / "tests" / "libquick_waits.so"
    if not shim.is_file():
        pytest.fail("%s not found (build the quick_waits target)" % shim, pytrace=False)
    env = dict(program_env, LD_PRELOAD=str(shim))
    # Under AddressSanitizer the preloaded library comes before its runtime.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                 "verify_asan_link_order=0"]))
    return env


FIRST = os.urandom(300000)
CHANGED = os.urandom(250000)
CUT = 120000


def offering(tag):
    return [("Accept-Ranges", "bytes"), ("ETag", tag)]


def cut_reply(body=FIRST, headers=offering('"v1"'), at=CUT):
    return Reply(200, body, headers=headers, drop_after=at)


def download(run, program, server, *extra):
    return run(program, "--server", server.url, "download", "5", "a.bin", *extra)


def check_resumed_request(request, at, tag='"v1"'):
    assert request.request_line == "GET /archives/5/download HTTP/1.1"
    assert request.header("Range") == "bytes=%d-" % at
    assert request.header("If-Range") == tag


@pytest.mark.parametrize("program", PROGRAMS)
def test_a_cut_download_is_resumed_to_the_same_bytes(run, scripted_server, tmp_path, program):
    scripted_server.add(cut_reply(), part_of(FIRST, CUT, headers=offering('"v1"')))
    result = download(run, program, scripted_server)
    assert result.status == 0, result
    assert result.out == "Downloaded to a.bin\n"
    assert result.stderr == b""
    assert (tmp_path / "a.bin").read_bytes() == FIRST
    first, second = scripted_server.requests
    assert first.header("Range") is None and first.header("If-Range") is None
    check_resumed_request(second, CUT)
    # Nothing else changes in the request.
    assert [(name, value) for name, value in second.headers
            if name.lower() not in ("range", "if-range")] == first.headers


@pytest.mark.parametrize("program", PROGRAMS)
def test_a_changed_archive_comes_back_whole(run, scripted_server, tmp_path, program):
    scripted_server.add(cut_reply(), Reply(200, CHANGED, headers=offering('"v2"')))
    result = download(run, program, scripted_server)
    assert result.status == 0, result
    assert result.out == "Downloaded to a.bin\n"
    assert (tmp_path / "a.bin").read_bytes() == CHANGED
    check_resumed_request(scripted_server.requests[1], CUT)


# (case, headers of the answer that breaks) where nothing is asked again
NOT_RESUMABLE = [
    ("no ranges offered", [("ETag", '"v1"')]),
    ("ranges refused", [("Accept-Ranges", "none"), ("ETag", '"v1"')]),
    ("ranges without a validator", [("Accept-Ranges", "bytes")]),
    ("ranges with a weak tag only", [("Accept-Ranges", "bytes"), ("ETag", 'W/"v1"')]),
    ("a date of the same second as the answer",
     [("Accept-Ranges", "bytes"), ("Last-Modified", "Tue, 15 Dec 2026 08:00:00 GMT"),
      ("Date", "Tue, 15 Dec 2026 08:00:00 GMT")]),
]


@pytest.mark.parametrize("case, headers", NOT_RESUMABLE, ids=[row[0] for row in NOT_RESUMABLE])
def test_without_ranges_and_a_validator_a_break_fails_at_once(run, scripted_server, tmp_path,
                                                             case, headers):
    scripted_server.add(cut_reply(headers=headers), part_of(FIRST, CUT))
    result = download(run, "vorlen-cli", scripted_server)
    assert result.status == 1, result
    assert result.stdout == b""
    assert result.err == ("Error: connection lost while reading the answer: transfer closed with "
                          "%d bytes remaining to read\n" % (len(FIRST) - CUT))
    assert len(scripted_server.requests) == 1
    assert (tmp_path / "a.bin").read_bytes() == FIRST[:CUT]


# (case, the answer to the resumed request, its error line)
REFUSED_PARTS = [
    ("part from the first byte", part_of(FIRST, 0, headers=offering('"v1"')),
     "Error: cannot resume the download: the server sent 'bytes 0-299999/300000' for "
     "'bytes 120000-299999/300000'"),
    ("part of another length", part_of(CHANGED, CUT, headers=offering('"v1"')),
     "Error: cannot resume the download: the server sent 'bytes 120000-249999/250000' for "
     "'bytes 120000-299999/300000'"),
    ("no range at all", Reply(206, FIRST[CUT:], headers=offering('"v1"')),
     "Error: cannot resume the download: the server sent a part without Content-Range"),
    ("past the end", Reply(416, "Range not satisfiable",
                           headers=[("Content-Range", "bytes */300000")]),
     "HTTP 416: Range not satisfiable"),
]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("case, answer, line", REFUSED_PARTS, ids=[row[0] for row in REFUSED_PARTS])
def test_a_part_that_does_not_fit_is_never_spliced(run, scripted_server, tmp_path, program, case,
                                                   answer, line):
    scripted_server.add(cut_reply(), answer)
    result = download(run, program, scripted_server)
    assert result.status == 1, result
    assert result.stdout == b""
    assert result.err == line + "\n"
    assert len(scripted_server.requests) == 2
    assert (tmp_path / "a.bin").read_bytes() == FIRST[:CUT]


@pytest.mark.parametrize("program", PROGRAMS)
def test_a_part_to_a_request_for_the_whole_archive_is_refused(run, scripted_server, tmp_path,
                                                               program):
    (tmp_path / "a.bin").write_bytes(b"precious")
    scripted_server.add(Reply(206, FIRST[:CUT], headers=[
        ("Content-Range", "bytes 0-%d/%d" % (CUT - 1, len(FIRST)))] + offering('"v1"')))
    result = download(run, program, scripted_server)
    assert result.status == 1, result
    assert result.stdout == b""
    assert result.err == ("Error: the server answered 206 Partial Content to a request for the "
                          "whole archive\n")
    assert (tmp_path / "a.bin").read_bytes() == b"precious"
    assert len(scripted_server.requests) == 1


@pytest.mark.parametrize("program", PROGRAMS)
def test_a_new_shorter_version_that_keeps_breaking_off_still_arrives(run, scripted_server, tmp_path,
                                                                     program):
    """The first version broke off past the end of the second; every cut of
    the second brings plenty of it, more cuts than fruitless attempts may be."""
    first, shorter, step = os.urandom(1000000), os.urandom(600000), 100000
    scripted_server.add(cut_reply(first, at=900000),
                        cut_reply(shorter, headers=offering('"v2"'), at=step))
    for start in range(step, len(shorter), step):
        last = start + step >= len(shorter)
        scripted_server.add(part_of(shorter, start, headers=offering('"v2"'),
                                    drop_after=None if last else step))
    result = download(run, program, scripted_server)
    assert result.status == 0, result
    assert result.out == "Downloaded to a.bin\n"
    assert result.stderr == b""
    assert (tmp_path / "a.bin").read_bytes() == shorter
    assert len(scripted_server.requests) == 7
    for request, start in zip(scripted_server.requests[2:], range(step, len(shorter), step)):
        check_resumed_request(request, start, '"v2"')


MODIFIED = "Tue, 15 Dec 2026 08:00:00 GMT"
DATED = [("Accept-Ranges", "bytes"), ("Last-Modified", MODIFIED),
         ("Date", "Tue, 15 Dec 2026 09:00:00 GMT")]


def test_a_date_older_than_the_answer_names_the_version(run, scripted_server, tmp_path):
    scripted_server.add(cut_reply(headers=DATED),
                        part_of(FIRST, CUT, headers=[("Last-Modified", MODIFIED)]))
    result = download(run, "vorlen-cli", scripted_server)
    assert result.status == 0, result
    assert (tmp_path / "a.bin").read_bytes() == FIRST
    check_resumed_request(scripted_server.requests[1], CUT, MODIFIED)


# (case, headers of the answer that breaks, the If-Range sent, validators of
# the part that answers it)
OTHER_VERSIONS = [
    ("another tag", offering('"v1"'), '"v1"', [("ETag", '"v2"')]),
    ("no tag", offering('"v1"'), '"v1"', []),
    ("another date", DATED, MODIFIED, [("Last-Modified", "Tue, 15 Dec 2026 08:30:00 GMT")]),
    ("no date", DATED, MODIFIED, []),
]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("case, offered, sent, validators", OTHER_VERSIONS,
                         ids=[row[0] for row in OTHER_VERSIONS])
def test_a_part_of_another_version_is_never_joined(run, scripted_server, tmp_path, program, case,
                                                   offered, sent, validators):
    scripted_server.add(cut_reply(headers=offered), part_of(FIRST, CUT, headers=validators),
                        Reply(200, CHANGED, headers=offering('"v2"')))
    result = download(run, program, scripted_server)
    assert result.status == 0, result
    assert result.out == "Downloaded to a.bin\n"
    assert result.stderr == b""
    assert (tmp_path / "a.bin").read_bytes() == CHANGED
    first, second, third = scripted_server.requests
    check_resumed_request(second, CUT, sent)
    # The whole archive is asked for again, exactly as the first time.
    assert third.head == first.head


LARGE = os.urandom(4 << 20)


def breaking_parts(step, count):
    """A first answer and parts after it, `count` in all, each bringing
    `step` bytes of LARGE and then breaking off."""
    replies = [cut_reply(LARGE, at=step)]
    for first in range(step, count * step, step):
        replies.append(Reply(206, LARGE[first:first + step], headers=[
            ("Content-Range", "bytes %d-%d/%d" % (first, len(LARGE) - 1, len(LARGE))),
            ("Content-Length", str(len(LARGE) - first))] + offering('"v1"')))
    return replies


# (case, bytes each attempt brings, requests sent before giving up)
ENDLESS_BREAKS = [
    ("a byte short of progress each time", 65535, 5),
    ("a byte more than that each time", 65537, 50),
]


@pytest.mark.parametrize("case, step, requests", ENDLESS_BREAKS,
                         ids=[row[0] for row in ENDLESS_BREAKS])
def test_a_server_that_keeps_breaking_off_is_given_up_on(run, scripted_server, tmp_path, case,
                                                         step, requests):
    scripted_server.add(*breaking_parts(step, 60))
    result = download(run, "vorlen-cli", scripted_server)
    assert result.status == 1, result
    assert result.stdout == b""
    # The line says how many requests were made before the last cause.
    assert result.err == ("Error: gave up after %d requests, %d of them resuming the download: "
                          "connection lost while reading the answer: transfer closed with "
                          "%d bytes remaining to read\n"
                          % (requests, requests - 1, len(LARGE) - requests * step))
    assert len(scripted_server.requests) == requests
    assert (tmp_path / "a.bin").read_bytes() == LARGE[:requests * step]


def test_ctrl_c_while_waiting_to_resume_ends_by_the_signal(program_env, scripted_server, tmp_path):
    # The first attempt to resume gets nothing: the program then waits
    # before the next one, and the interrupt ends that wait. The wait is a
    # real one here, or the program would not be waiting any more.
    scripted_server.add(cut_reply(), Reply(close=True))
    env = {name: value for name, value in program_env.items() if name != "LD_PRELOAD"}
    process = subprocess.Popen(
        [str(program_path("vorlen-cli")), "--server", scripted_server.url, "download", "5",
         "a.bin"], cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert scripted_server.wait_for_requests(2)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == -signal.SIGINT
    assert (stdout, stderr) == (b"", b"")
    assert (tmp_path / "a.bin").read_bytes() == FIRST[:CUT]


BULK = os.urandom(2 << 20)
GAME = tar_gz(bottle("inside", "Name: 'Game'\n") + [regular("inside/drive_c/bulk.bin", BULK)])
GAME_CHANGED = tar_gz(bottle("inside", "Name: 'Game 2'\n")
                      + [regular("inside/drive_c/bulk.bin", BULK[::-1])])


def serve_game(server, *downloads):
    server.route("GET", "/archives", Reply(200, json.dumps(
        [{"id": 5, "name": "Game", "bottle_name": "game", "size_bytes": len(GAME)}]),
        headers=[("Content-Type", "application/json")]))
    server.add(*downloads)


def installed_as(result, tmp_dir, bottles):
    return re.fullmatch(re.escape("Downloaded to %s/bottle-install-" % tmp_dir) + r"[^/\n]+"
                        + re.escape("/archive-5.tar.gz\nInstalled bottle 'game' to %s\n"
                                    % (bottles / "game")), result.out)


# (case, the answer to the resumed request, the archive that lands)
INSTALLS = [
    ("resumed", part_of(GAME, len(GAME) // 2, headers=offering('"v1"')), GAME),
    ("started over", Reply(200, GAME_CHANGED, headers=offering('"v2"')), GAME_CHANGED),
]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("case, answer, landed", INSTALLS, ids=[row[0] for row in INSTALLS])
def test_install_goes_on_with_a_resumed_download(run, scripted_server, tmp_path, tmp_dir, program,
                                                 case, answer, landed):
    serve_game(scripted_server, cut_reply(GAME, at=len(GAME) // 2), answer)
    bottles = tmp_path / "bottles"
    result = run(program, "--server", scripted_server.url, "install", "game", "--bottles-dir",
                 bottles)
    assert result.status == 0, result
    assert installed_as(result, tmp_dir, bottles), result
    assert result.stderr == b""
    expected_yml = b"Name: 'Game'\n" if landed is GAME else b"Name: 'Game 2'\n"
    assert (bottles / "game" / "bottle.yml").read_bytes() == expected_yml
    bulk = (bottles / "game" / "drive_c" / "bulk.bin").read_bytes()
    assert hashlib.sha256(bulk).digest() == hashlib.sha256(
        BULK if landed is GAME else BULK[::-1]).digest()
    downloads = [r for r in scripted_server.requests if r.target == "/archives/5/download"]
    assert len(downloads) == 2
    check_resumed_request(downloads[1], len(GAME) // 2)
    assert os.listdir(tmp_dir) == []


def test_install_with_a_refused_part_installs_nothing(run, scripted_server, tmp_path, tmp_dir):
    serve_game(scripted_server, cut_reply(GAME, at=len(GAME) // 2),
               part_of(GAME, 0, headers=offering('"v1"')))
    bottles = tmp_path / "bottles"
    result = run("vorlen-cli", "--server", scripted_server.url, "install", "game",
                 "--bottles-dir", bottles)
    assert result.status == 1, result
    assert result.stdout == b""
    assert len(result.err_lines) == 1, result
    assert result.err.startswith("Error: cannot resume the download: the server sent 'bytes 0-")
    assert not (bottles / "game").exists()
    assert os.listdir(tmp_dir) == []


@pytest.mark.parametrize("program", PROGRAMS)
def test_install_asks_again_for_the_whole_archive_after_another_versions_part(
        run, scripted_server, tmp_path, tmp_dir, program):
    serve_game(scripted_server, cut_reply(GAME, at=len(GAME) // 2),
               part_of(GAME, len(GAME) // 2, headers=offering('"v2"')),
               Reply(200, GAME_CHANGED, headers=offering('"v2"')))
    bottles = tmp_path / "bottles"
    result = run(program, "--server", scripted_server.url, "install", "game", "--bottles-dir",
                 bottles)
    assert result.status == 0, result
    assert installed_as(result, tmp_dir, bottles), result
    assert (bottles / "game" / "bottle.yml").read_bytes() == b"Name: 'Game 2'\n"
    assert (bottles / "game" / "drive_c" / "bulk.bin").read_bytes() == BULK[::-1]
    first, second, third = [r for r in scripted_server.requests
                            if r.target == "/archives/5/download"]
    check_resumed_request(second, len(GAME) // 2)
    assert third.head == first.head
    assert os.listdir(tmp_dir) == []


# (case, the answer to the download, its error line)
NOT_WHOLE_INSTALLS = [
    ("a part to a request for the whole archive",
     Reply(206, GAME[:len(GAME) // 2],
           headers=[("Content-Range", "bytes 0-%d/%d" % (len(GAME) // 2 - 1, len(GAME)))]),
     "Error: the server answered 206 Partial Content to a request for the whole archive"),
    ("chunks beside an announced length",
     Reply(raw=b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"%x\r\n%s\r\n0\r\n\r\n" % (len(GAME) + 1, len(GAME), GAME)),
     "Error: the server's answer is malformed: it has both Content-Length and Transfer-Encoding"),
]


@pytest.mark.parametrize("case, answer, line", NOT_WHOLE_INSTALLS,
                         ids=[row[0] for row in NOT_WHOLE_INSTALLS])
def test_install_of_less_than_the_whole_archive_installs_nothing(run, scripted_server, tmp_path,
                                                                 tmp_dir, case, answer, line):
    serve_game(scripted_server, answer)
    bottles = tmp_path / "bottles"
    result = run("vorlen-cli", "--server", scripted_server.url, "install", "game",
                 "--bottles-dir", bottles)
    assert result.status == 1, result
    assert result.stdout == b""
    assert result.err == line + "\n"
    assert not (bottles / "game").exists()
    assert os.listdir(tmp_dir) == []
