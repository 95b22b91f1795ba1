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


RANGE_CONTENT = bytes(range(256)) * 40   # 10240 bytes


def range_rows(etag):
    """(case, request headers, status, body, Content-Range) for one stored
    archive of RANGE_CONTENT whose tag is `etag`."""
    c = RANGE_CONTENT
    return [
        ("from a byte to the end", {"Range": "bytes=1000-"}, 206, c[1000:],
         "bytes 1000-10239/10240"),
        ("a closed range", {"Range": "bytes=10-19"}, 206, c[10:20], "bytes 10-19/10240"),
        ("an end past the size", {"Range": "bytes=10000-99999"}, 206, c[10000:],
         "bytes 10000-10239/10240"),
        ("the last bytes", {"Range": "bytes=-16"}, 206, c[-16:], "bytes 10224-10239/10240"),
        ("the same version", {"Range": "bytes=1000-", "If-Range": etag}, 206, c[1000:],
         "bytes 1000-10239/10240"),
        ("another version", {"Range": "bytes=1000-", "If-Range": '"0-0"'}, 200, c, None),
        ("a date in If-Range", {"Range": "bytes=1000-",
                                "If-Range": "Tue, 15 Dec 2026 08:00:00 GMT"}, 200, c, None),
        ("several ranges", {"Range": "bytes=0-1,5-6"}, 200, c, None),
        ("another unit", {"Range": "items=0-1"}, 200, c, None),
        ("an inverted range", {"Range": "bytes=9-2"}, 200, c, None),
        ("the first byte past the end", {"Range": "bytes=10240-"}, 416, b"Range not satisfiable",
         "bytes */10240"),
    ]


def test_download_serves_one_byte_range_of_the_version_asked_for(archive_server):
    archive_server.seed("Game", RANGE_CONTENT, "g.tgz")
    status, headers, body = exchange(archive_server.url, "GET", "/archives/1/download")
    assert (status, body) == (200, RANGE_CONTENT)
    assert headers["Accept-Ranges"] == "bytes"
    etag = headers["ETag"]
    assert etag.startswith('"') and etag.endswith('"') and len(etag) > 2
    for case, request_headers, want_status, want_body, content_range in range_rows(etag):
        status, headers, body = exchange(archive_server.url, "GET", "/archives/1/download",
                                         headers=request_headers)
        assert (status, body) == (want_status, want_body), case
        assert headers["Content-Range"] == content_range, case
        assert headers["Content-Length"] == str(len(want_body)), case


def test_a_replaced_file_gets_another_tag_and_is_sent_whole(archive_server):
    archive_server.seed("Game", RANGE_CONTENT, "g.tgz")
    _, headers, _ = exchange(archive_server.url, "GET", "/archives/1/download")
    old_tag = headers["ETag"]
    (archive_server.data_dir / "files" / "1.bin").write_bytes(b"changed")
    status, headers, body = exchange(archive_server.url, "GET", "/archives/1/download",
                                     headers={"Range": "bytes=3-", "If-Range": old_tag})
    assert (status, body) == (200, b"changed")
    assert headers["ETag"] != old_tag
