"""How `list` ends when the server, the connection or the URL is wrong: always
status 1, nothing on standard output, exactly one line on standard error."""

import pytest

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
