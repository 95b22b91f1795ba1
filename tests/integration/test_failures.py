"""How `list` ends when the server, the connection or the URL is wrong: always
status 1, nothing on standard output, exactly one line on standard error."""

import resource

import pytest

from conftest import program_path
from scripted_server import Reply

# The settings file exists already: its first-run notice is not under test here.
pytestmark = pytest.mark.usefixtures("settings_file")

RECORD = b'{"id": 1, "name": "Game", "size_bytes": 1}'


def list_against(run, url):
    result = run("vorlen-cli", "--server", url, "list")
    assert result.status == 1, result
    assert result.stdout == b"", result
    assert result.stderr.endswith(b"\n") and result.stderr.count(b"\n") == 1, result
    return result.err.rstrip("\n")


# (case, reply, the exact error line or None when only its form is fixed)
HTTP_FAILURES = [
    ("404 with a body", Reply(404, "Archive list gone"), "HTTP 404: Archive list gone"),
    ("404 without a body shows the reason as sent",
     Reply(404, reason="Gone Fishing"), "HTTP 404: Gone Fishing"),
    ("500", Reply(500, "Internal failure"), "HTTP 500: Internal failure"),
    ("invalid UTF-8 in an error body is dropped",
     Reply(502, b"bad \xff\xfe gateway \xc3\xa9"), "HTTP 502: bad  gateway é"),
    ("301 is not followed",
     Reply(301, "Moved", headers=[("Location", "/elsewhere")]), "HTTP 301: Moved"),
]


@pytest.mark.parametrize("case, reply, line", HTTP_FAILURES, ids=[c[0] for c in HTTP_FAILURES])
def test_http_status_failures(run, scripted_server, case, reply, line):
    scripted_server.add(reply)
    assert list_against(run, scripted_server.url) == line
    assert len(scripted_server.requests) == 1


# Answers that are broken in ways the server's status does not show.
BROKEN_ANSWERS = [
    ("invalid JSON", Reply(200, b'[{"id": 1,')),
    ("invalid UTF-8 in a 200 answer", Reply(200, b'[{"id": 1, "name": "\xff", "size_bytes": 1}]')),
    ("record without id", Reply(200, b'[{"name": "Game", "size_bytes": 1}]')),
    ("record without size", Reply(200, b'[{"id": 1, "name": "Game"}]')),
    ("id that is a string", Reply(200, b'[{"id": "1", "name": "Game", "size_bytes": 1}]')),
    ("answer that is not an array", Reply(200, RECORD)),
    ("connection dropped mid-body", Reply(200, b"[" + RECORD + b"]", drop_after=10)),
    ("connection closed without an answer", Reply(close=True)),
]


@pytest.mark.parametrize("case, reply", BROKEN_ANSWERS, ids=[c[0] for c in BROKEN_ANSWERS])
def test_broken_answers_fail_with_a_diagnostic(run, scripted_server, case, reply):
    scripted_server.add(reply)
    line = list_against(run, scripted_server.url)
    # Not one of the mapped kinds: the server did answer, or did take the request.
    assert not line.startswith(("HTTP ", "Connection error:", "File error:")), line


# A listed record with a member of the wrong type stops every command that
# reads the list with the same line, before anything is downloaded.
WRONG_TYPE_LIST = b'[{"id": 1, "name": 5, "bottle_name": "game", "size_bytes": 1}]'


def test_member_of_the_wrong_type_fails_list_and_install_alike(run, scripted_server, tmp_path):
    lines = []
    for command in (["list"], ["install", "game", "--bottles-dir", str(tmp_path / "bottles")]):
        scripted_server.add(Reply(200, WRONG_TYPE_LIST))
        result = run("vorlen-cli", "--server", scripted_server.url, *command)
        assert result.status == 1 and result.stdout == b"", result
        lines.append(result.err)
    assert lines[0] == lines[1] == "Error: archive record with a 'name' that is not text\n"
    assert [r.target for r in scripted_server.requests] == ["/archives", "/archives"]
    assert not (tmp_path / "bottles").exists()


def test_refused_connection(run, refused_url):
    assert list_against(run, refused_url) == "Connection error: [Errno 111] Connection refused"


@pytest.mark.parametrize("make_url", [
    lambda url: url[len("http://"):],                  # no scheme
    lambda url: "ftp://" + url[len("http://"):],        # a scheme that is not HTTP
])
def test_url_without_http_scheme_sends_nothing(run, scripted_server, make_url):
    scripted_server.add(Reply(200, "[]"))
    list_against(run, make_url(scripted_server.url))
    assert scripted_server.requests == []


# (case, server URL with a password, how the diagnostic shows its start)
SECRET_URLS = [
    ("scheme that is not HTTP", "ftp://user:secret@127.0.0.1:1", "'ftp://user:***@127.0.0.1:1/archives"),
    ("no scheme", "user:secret@127.0.0.1:1", "'user:***@127.0.0.1:1/archives"),
    ("URL that does not parse", "http://user:secret@[::1", "'http://user:***@[::1/archives"),
]


@pytest.mark.parametrize("command", [["list"], ["download", "5", "out.bin"]])
@pytest.mark.parametrize("case, url, shown", SECRET_URLS, ids=[c[0] for c in SECRET_URLS])
def test_url_diagnostics_hide_the_password(run, case, url, shown, command):
    result = run("vorlen-cli", "--server", url, *command)
    assert result.status == 1, result
    assert len(result.err_lines) == 1, result
    assert "secret" not in result.err, result
    assert "invalid server URL " + shown in result.err, result


def test_refused_connection_with_a_password_shows_no_url(run, refused_url):
    url = refused_url.replace("http://", "http://user:secret@")
    assert list_against(run, url) == "Connection error: [Errno 111] Connection refused"


def test_a_long_error_body_is_cut(run, scripted_server):
    scripted_server.add(Reply(500, b"x" * (1 << 20)))
    line = list_against(run, scripted_server.url)
    assert line == "HTTP 500: " + "x" * 65536 + "\u2026 (cut)"


def json_array(piece, count, sent):
    """The body "[" + `piece` * `count` + "{}]" as a length and a generator;
    `sent[0]` counts the bytes handed out."""
    def generate():
        for part in [b"["] + [piece] * count + [b"{}]"]:
            sent[0] += len(part)
            yield part
    return 1 + len(piece) * count + 3, generate


MIB = 1 << 20
OBJECTS = b"{}," * 350000                                                # 1 MiB of empty objects
RECORDS = b'{"id": 1, "name": "Game", "size_bytes": 1},' * 24000         # 1 MiB of records

# (case, body piece ending in ",", pieces, announce the length?, address
#  space limit in MiB, start of the message)
LARGE_ANSWERS = [
    ("over 256 MiB, announced", RECORDS, 400, True, 1024,
     "Error: the server's answer is larger than 256 MiB"),
    ("over 256 MiB, not announced", RECORDS, 400, False, 1024,
     "Error: the server's answer is larger than 256 MiB"),
    # Read one record at a time, 20 MiB of empty objects fit easily (as a
    # tree they took far more than the limit): the first record's fault is
    # reported.
    ("empty records within the memory", OBJECTS, 20, True, 256,
     "Error: archive record without 'id'"),
]


@pytest.mark.parametrize("case, piece, count, announce, limit, message", LARGE_ANSWERS,
                         ids=[c[0] for c in LARGE_ANSWERS])
def test_large_answers_fail_cleanly_under_a_memory_limit(run, scripted_server, case, piece, count,
                                                         announce, limit, message):
    if b"__asan_init" in program_path("vorlen-cli").read_bytes():
        pytest.skip("AddressSanitizer reserves more address space than the limit allows")
    sent = [0]
    length, stream = json_array(piece, count, sent)
    scripted_server.add(Reply(200, stream=stream, stream_length=length if announce else None))
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit * MIB, limit * MIB))

    result = run("vorlen-cli", "--server", scripted_server.url, "list",
                 preexec_fn=limit_address_space)
    assert result.status == 1, result
    assert result.stdout == b""
    assert len(result.err_lines) == 1, result
    assert result.err_lines[0].startswith(message), result
    if "256 MiB" in message:
        # The rest is never read: beyond the limit, at most what the socket
        # buffers held (loopback buffers may grow to some tens of MiB).
        assert sent[0] < 320 * MIB
