"""The bundled archive server: what it stores, serves and keeps across restarts."""

import http.client
import json
import urllib.parse

import pytest

from archive_server import PIECE
from conftest import multipart_body


def exchange(base_url, method, path, body=None, headers=None):
    """One request on a fresh connection; returns (status, headers, body)."""
    address = urllib.parse.urlsplit(base_url)
    connection = http.client.HTTPConnection(address.hostname, address.port, timeout=60)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, answer.headers, answer.read()
    finally:
        connection.close()


def post_form(base_url, fields, file_name="a.tar.gz", content=b"x", boundary=b"b0undary"):
    body = multipart_body(fields, file_name, content, boundary)
    return exchange(base_url, "POST", "/archives", body,
                    {"Content-Type": "multipart/form-data; boundary=" + boundary.decode()})


def test_upload_list_fetch_and_download_round_trip(archive_server):
    assert archive_server.records() == []
    first = archive_server.seed("Game One", b"first bytes", "one.tar.gz",
                                bottle_name="game-one", description="A game",
                                tags="gog,rpg", arch="win64", runner="soda-9.0-1",
                                windows_version="win10")
    second = archive_server.seed("Été", b"", "Jeu été.tgz")

    assert first == {"id": 1, "name": "Game One", "bottle_name": "game-one",
                     "description": "A game", "tags": "gog,rpg", "arch": "win64",
                     "runner": "soda-9.0-1", "windows_version": "win10",
                     "file_name": "one.tar.gz", "size_bytes": 11}
    assert second["id"] == 2 and second["size_bytes"] == 0 and second["bottle_name"] is None
    assert archive_server.records() == [first, second]

    status, _, body = exchange(archive_server.url, "GET", "/archives/2")
    assert (status, json.loads(body)) == (200, second)

    status, headers, body = exchange(archive_server.url, "GET", "/archives/1/download")
    assert (status, body) == (200, b"first bytes")
    assert headers["Content-Length"] == "11"
    assert headers["Content-Disposition"] == 'attachment; filename="one.tar.gz"'

    # A name a quoted ASCII string cannot carry goes in the extended form too.
    status, headers, body = exchange(archive_server.url, "GET", "/archives/2/download")
    assert (status, body, headers["Content-Length"]) == (200, b"", "0")
    assert "filename*=UTF-8''Jeu%20%C3%A9t%C3%A9.tgz" in headers["Content-Disposition"]


@pytest.mark.parametrize("path", ["/archives/3", "/archives/3/download"])
def test_unknown_id_is_404_with_short_text(archive_server, path):
    archive_server.seed("only one")
    status, headers, body = exchange(archive_server.url, "GET", path)
    assert (status, body) == (404, b"Archive not found")
    assert headers["Content-Length"] == str(len(body))


@pytest.mark.parametrize("fields", [{}, {"name": ""}, {"bottle_name": "b"}])
def test_upload_without_name_is_refused_and_stores_nothing(archive_server, fields):
    status, _, body = post_form(archive_server.url, fields)
    assert status == 400 and body == b"Missing field: name"
    assert archive_server.records() == []
    assert list((archive_server.data_dir / "files").iterdir()) == []


@pytest.mark.parametrize("split", [1, 5, 15])
def test_delimiter_split_across_reads_is_found(archive_server, split):
    # The closing delimiter starts `split` bytes before the end of the
    # server's first read, and the file is full of near-misses of it.
    boundary = b"XyZboundary42"
    empty = len(multipart_body({"name": "split"}, "s.tar.gz", b"", boundary))
    decoys = b"\r\n--XyZbound" + b"\r\n--XyZboundary4"
    size = PIECE - split - empty + len(b"\r\n--%s--\r\n" % boundary)
    content = (decoys * (size // len(decoys) + 1))[:size]
    status, _, body = post_form(archive_server.url, {"name": "split"}, "s.tar.gz",
                                content, boundary)
    assert status == 201, body
    assert json.loads(body)["size_bytes"] == size
    status, _, downloaded = exchange(archive_server.url, "GET", "/archives/1/download")
    assert downloaded == content


def test_body_shorter_than_announced_leaves_no_record_or_file(archive_server):
    boundary = b"cut"
    body = multipart_body({"name": "cut"}, "c.tar.gz", b"z" * 100000, boundary)
    address = urllib.parse.urlsplit(archive_server.url)
    connection = http.client.HTTPConnection(address.hostname, address.port, timeout=60)
    connection.putrequest("POST", "/archives")
    connection.putheader("Content-Type", "multipart/form-data; boundary=cut")
    connection.putheader("Content-Length", str(len(body)))
    connection.endheaders()
    connection.send(body[:50000])
    connection.sock.shutdown(1)   # no more bytes will come
    answer = connection.getresponse()
    assert answer.status == 400
    connection.close()
    assert archive_server.records() == []
    assert list((archive_server.data_dir / "files").iterdir()) == []


def test_records_and_files_survive_a_restart(archive_server):
    record = archive_server.seed("Keeper", b"kept bytes", "keep.tar.gz", arch="win32")
    archive_server.stop()
    archive_server.start()
    assert archive_server.records() == [record]
    assert exchange(archive_server.url, "GET", "/archives/1/download")[2] == b"kept bytes"
    # New ids continue after the stored ones.
    assert archive_server.seed("Next")["id"] == 2
