"""`list`: the archive table as printed for the records a server sends."""

import json

import pytest

from scripted_server import Reply

# The settings file exists already: its first-run notice is not under test here.
pytestmark = pytest.mark.usefixtures("settings_file")

HEADER = ("ID   Name                           Bottle                         "
          "Arch     Runner               Size(MB)")


def row(id_, name, bottle, arch, runner, size):
    """A table row from cell texts already cut to their columns."""
    return " ".join([id_.ljust(4), name.ljust(30), bottle.ljust(30), arch.ljust(8),
                     runner.ljust(18), size.rjust(10)])


def full(id_, size_bytes, **members):
    return {"id": id_, "name": "Game", "bottle_name": "game", "arch": "win64",
            "runner": "soda-9.0-1", "size_bytes": size_bytes, **members}


# (case, record as the server sends it, expected row)
ROWS = [
    ("plain", full(1, 1572864, description="ignored", tags="gog"),
     row("1", "Game", "game", "win64", "soda-9.0-1", "1.50")),
    ("size zero", full(2, 0), row("2", "Game", "game", "win64", "soda-9.0-1", "0.00")),
    ("name of 31 cut to 30", full(3, 1, name="A" * 30 + "B"),
     row("3", "A" * 30, "game", "win64", "soda-9.0-1", "0.00")),
    ("30 non-ASCII letters fill the column", full(4, 1, name="é" * 30, bottle_name="ß" * 31),
     row("4", "é" * 30, "ß" * 30, "win64", "soda-9.0-1", "0.00")),
    ("arch of 10 shifts the rest", full(5, 1, arch="x86_64-bit"),
     row("5", "Game", "game", "x86_64-bit", "soda-9.0-1", "0.00")),
    ("null name and missing bottle", {"id": 6, "name": None, "size_bytes": 5243},
     row("6", "-", "-", "-", "-", "0.01")),
    ("empty texts and nulls show a dash",
     {"id": 7, "name": "", "bottle_name": "", "arch": None, "runner": "", "size_bytes": 5242},
     row("7", "-", "-", "-", "-", "0.00")),
    ("runner cut to 18", full(8, 1, runner="proton-ge-9-20-extra"),
     row("8", "Game", "game", "win64", "proton-ge-9-20-ext", "0.00")),
    ("size over 4 GiB", full(9, 5368709120),
     row("9", "Game", "game", "win64", "soda-9.0-1", "5120.00")),
    ("size wider than its column", full(10, 123456789012345),
     row("10", "Game", "game", "win64", "soda-9.0-1", "117737568.87")),
    ("id wider than its column", full(123456, 1),
     row("123456", "Game", "game", "win64", "soda-9.0-1", "0.00")),
]


def serve_list(server, records):
    server.route("GET", "/archives", Reply(200, json.dumps(records),
                                           headers=[("Content-Type", "application/json")]))


def test_table_rows(run, scripted_server):
    serve_list(scripted_server, [record for _, record, _ in ROWS])
    result = run("vorlen-cli", "--server", scripted_server.url, "list")
    assert (result.status, result.stderr) == (0, b""), result
    lines = result.out.split("\n")
    assert lines[-1] == "", "output ends with a newline"
    assert lines[0] == HEADER and len(HEADER) == 105
    assert lines[1] == "-" * 110
    for (case, _, expected), got in zip(ROWS, lines[2:-1]):
        assert got == expected, case
    assert len(lines) == len(ROWS) + 3
    assert scripted_server.requests[0].request_line == "GET /archives HTTP/1.1"


def test_rows_keep_the_server_order_and_ids(run, scripted_server):
    serve_list(scripted_server, [full(42, 0), full(7, 0), full(100000, 0)])
    result = run("vorlen-cli", "--server", scripted_server.url, "list")
    assert result.status == 0, result
    assert [line.split(" ")[0] for line in result.out.splitlines()[2:]] == ["42", "7", "100000"]


def test_empty_list(run, scripted_server):
    serve_list(scripted_server, [])
    result = run("vorlen-cli", "--server", scripted_server.url, "list")
    assert (result.status, result.stdout, result.stderr) == (0, b"No archives found.\n", b"")


@pytest.mark.parametrize("server_suffix, request_line", [
    ("", "GET /archives HTTP/1.1"),
    ("///", "GET /archives HTTP/1.1"),
    ("/sub/", "GET /sub/archives HTTP/1.1"),
    ("/sub//", "GET /sub/archives HTTP/1.1"),
])
def test_base_url_path_and_trailing_slashes(run, scripted_server, server_suffix, request_line):
    scripted_server.add(Reply(200, "[]"))
    result = run("vorlen-cli", "--server", scripted_server.url + server_suffix, "list")
    assert result.status == 0, result
    assert [r.request_line for r in scripted_server.requests] == [request_line]


def test_list_from_the_bundled_server(run, archive_server):
    archive_server.seed("Witcher Saga", b"\0" * 1572864, bottle_name="witcher",
                        arch="win64", runner="soda-9.0-1")
    result = run("vorlen-cli", "--server", archive_server.url, "list")
    assert result.status == 0, result
    assert result.out.splitlines()[2:] == [
        row("1", "Witcher Saga", "witcher", "win64", "soda-9.0-1", "1.50")]


# (case, server URL (None: the scripted server), proxy settings, request line
#  the scripted server must receive)
PROXIES = [
    ("http_proxy is used for a remote host", "http://archives.invalid:8080/base",
     lambda server, refused: {"http_proxy": server},
     "GET http://archives.invalid:8080/base/archives HTTP/1.1"),
    ("no_proxy bypasses the proxy", None,
     lambda server, refused: {"http_proxy": refused, "no_proxy": "127.0.0.1"},
     "GET /archives HTTP/1.1"),
]


@pytest.mark.parametrize("case, server_url, proxy_env, request_line", PROXIES,
                         ids=[c[0] for c in PROXIES])
def test_proxy_settings_from_the_environment(run, scripted_server, refused_url, case, server_url,
                                             proxy_env, request_line):
    serve_list(scripted_server, [])
    scripted_server.route("GET", "http://archives.invalid:8080/base/archives",
                          Reply(200, "[]"))
    result = run("vorlen-cli", "--server", server_url or scripted_server.url, "list",
                 env_extra=proxy_env(scripted_server.url, refused_url), env_remove=["no_proxy"])
    assert (result.status, result.out, result.stderr) == (0, "No archives found.\n", b""), result
    assert [r.request_line for r in scripted_server.requests] == [request_line]
