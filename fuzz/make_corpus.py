#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/.

Every seed is a real input of its kind: a bottle.yml as Bottles writes it,
settings files, header values, archive lists, command lines, and small
gzip-compressed tar archives, honest and hostile. The output is the same on
every run (no time stamps), so rerunning it changes nothing in git.
"""

import gzip
import io
import json
import pathlib
import tarfile

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"
MTIME = 1700000000


def write(target, name, data):
    directory = CORPUS / target
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(data.encode("utf-8") if isinstance(data, str) else data)


BOTTLE_YML = (
    "Arch: win64\n"
    "Creation_Date: '2024-05-01 10:00:00.000000'\n"
    "DXVK: dxvk-2.3\n"
    "Environment: Gaming\n"
    "Name: 'Game: Remastered'\n"
    "Parameters:\n"
    "  dxvk: true\n"
    "  Name: nested-value\n"
    "  vkd3d: true\n"
    "Path: game\n"
    "Runner: soda-9.0-1\n"
    "Windows: win10\n")


def bottle_yml():
    write("fuzz_bottle_yml", "bottles", BOTTLE_YML)
    write("fuzz_bottle_yml", "crlf-and-unicode-breaks",
          "Arch: win32\r\nName: 'Caf\u00e9'\u2028Runner: wine-9\x0bWindows: win7\r"
          "Environment: Custom")
    write("fuzz_bottle_yml", "repeated-and-empty",
          "Name: first\nName: ''\nArch:\n Windows: indented\nRunner: '''quoted'''\n")
    write("fuzz_bottle_yml", "invalid-utf8", b"Name: \xff\xfeGame\xc3\nArch: win64\n")


def settings():
    write("fuzz_settings", "default",
          "[vorlen]\nserver = http://localhost:8080\nbottles_dir = "
          "~/.local/share/bottles/bottles\n\n")
    write("fuzz_settings", "colon-and-case",
          "[vorlen]\nSERVER: http://127.0.0.1:9\nBottles_Dir: /srv/bottles\n")
    write("fuzz_settings", "continuation",
          "[vorlen]\nserver =\n    http://example.test\n\n      second line\n"
          "bottles_dir = /srv//bottles/./x/\n")
    write("fuzz_settings", "comments-and-sections",
          "# settings\n\n; more\n[a]\nserver = http://127.0.0.1:9\n[vorlen]\n"
          "# server = http://127.0.0.1:9\n\nserver = http://h//\n[b]\nbottles_dir = /x\n")
    write("fuzz_settings", "crlf-tabs-unicode",
          "[vorlen]\r\n  server \t=   http://h  \r\n\u3000bottles_dir = ~/b\u00e9\r\n")
    write("fuzz_settings", "section-twice",
          "[vorlen]\nserver = http://127.0.0.1:9\n[other]\n[vorlen]\n")
    write("fuzz_settings", "key-twice", "[vorlen]\nserver = http://a\nServer = http://b\n")
    write("fuzz_settings", "key-before-section", "server = http://127.0.0.1:9\n[vorlen]\n")
    write("fuzz_settings", "not-settings", "not a settings file\n")


HEADERS = [
    ("plain", 'attachment; filename="game.tar.gz"'),
    ("utf8-extended",
     "attachment; filename=\"x\"; filename*=UTF-8''Sp%C3%AFel%20%E2%82%AC.tgz"),
    ("latin1-extended", "attachment; filename*=iso-8859-1'en'%A3%20rates.tgz"),
    ("continuations",
     "attachment; filename*0*=UTF-8''Caf%C3%A9%20; filename*1=\"part two\"; "
     "filename*2*=%E2%80%94end.tgz"),
    ("continuation-gap", "attachment; filename*0=a; filename*2=c; filename=plain.tgz"),
    ("climbing", 'attachment; filename="../../etc/evil.tgz"'),
    ("dot-dot", 'attachment; filename=".."'),
    ("quoted-specials", 'attachment; filename="a\\"b;c=d.tgz"; size=12'),
    ("percent-nul", "attachment; filename*=UTF-8''..%2F%00x"),
    ("content-type", 'application/gzip; name="typed.tgz"'),
    ("content-type-extended", "application/gzip; charset=binary; name*=UTF-8''t%C3%BFped.tgz"),
    ("form-data", 'form-data; name="file"; filename="bottle.tar.gz"'),
]


def header_params():
    for name, value in HEADERS:
        write("fuzz_header_params", name, value)


def record(id_, size_bytes, **members):
    return {"id": id_, "name": "Game", "bottle_name": "game", "arch": "win64",
            "runner": "soda-9.0-1", "size_bytes": size_bytes, **members}


def archive_records():
    rows = [
        record(1, 1572864, description="ignored", tags="gog"),
        record(3, 1, name="A" * 30 + "B"),
        record(4, 1, name="\u00e9" * 30, bottle_name="\u00df" * 31),
        {"id": 6, "name": None, "size_bytes": 5243},
        {"id": 7, "name": "", "bottle_name": "", "arch": None, "runner": "", "size_bytes": 5242},
        record(9, 5368709120),
        record(123456, 123456789012345),
    ]
    write("fuzz_archive_records", "list", json.dumps(rows))
    write("fuzz_archive_records", "empty", "[]")
    write("fuzz_archive_records", "client",
          json.dumps([{"id": 4, "name": "Game: Remastered", "bottle_name": "Game-Dir",
                       "arch": "win64", "runner": "soda-9.0-1", "size_bytes": 2621440},
                      {"id": 9, "name": None, "size_bytes": 0}]))
    write("fuzz_archive_records", "wrong-types",
          '[{"id": "1", "name": 5, "size_bytes": 1}, {"id": 18446744073709551615, "name": "x",'
          ' "size_bytes": -1.5e300}, {"id": -3, "name": "y", "size_bytes": 1e400}, 3, null]')
    write("fuzz_archive_records", "names",
          json.dumps([record(1, 0, bottle_name="../evil"), record(2, 0, bottle_name="."),
                      record(3, 0, bottle_name="", name="\u0130stanbul"),
                      record(4, 0, bottle_name=None, name="a/b"),
                      record(5, 0, name="\U0001F600\u0301\u200b", bottle_name="x\u0000y")],
                     ensure_ascii=False))


COMMAND_LINES = [
    ("list", ["list"]),
    ("server-list", ["--server", "http://127.0.0.1:8080", "list"]),
    ("server-equals-download", ["--server=http://h/", "download", "3", "out"]),
    ("prefixes-upload", ["--s=x=y", "upload", "game.tar.gz", "--name=n", "--tags", "gog,rpg",
                         "--desc", "x"]),
    ("upload-every-option", ["upload", "MyGame.tar.gz", "--name", "My Game", "--tags", "gog,rpg",
                             "--arch", "win64", "--runner", "soda-9.0-1", "--windows-version",
                             "win10", "--bottle-name", "game"]),
    ("id-beyond-64-bits", ["download", "9223372036854775808", "out"]),
    ("negative-id-double-dash", ["download", "-3", "--", "-out"]),
    ("install-replace", ["install", "My Game", "--replace", "--bottles-dir", "/tmp/b"]),
    ("install-prefixes", ["install", "Game", "--bottles=/tmp/b", "--rep"]),
    ("scan-local-json-prefix", ["scan-local", "--js", "--bottles-dir=/tmp/none"]),
    ("flag-with-value", ["scan-local", "--json=yes"]),
    ("global-after-command", ["list", "--server", "http://127.0.0.1:9"]),
    ("command-help", ["wizard-install", "--help"]),
    ("short-help", ["upload", "-h"]),
    ("help", ["--help"]),
    ("option-without-value", ["--server"]),
    ("unknown-command", ["bogus"]),
    ("nothing", []),
]


def command_lines():
    for name, words in COMMAND_LINES:
        write("fuzz_command_line", name, "\0".join(words))


def member(name, kind=tarfile.REGTYPE, data=b"", mode=0o644, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = MTIME
    info.linkname = link
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    return info, (data if kind == tarfile.REGTYPE else None)


def tar_gz(members, tar_format=tarfile.PAX_FORMAT):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tar_format) as archive:
        for info, data in members:
            archive.addfile(info, io.BytesIO(data) if data is not None else None)
    packed = io.BytesIO()
    with gzip.GzipFile(fileobj=packed, mode="wb", mtime=0, filename="") as out:
        out.write(raw.getvalue())
    return packed.getvalue()


def safe_extract():
    yml = member("bottle/bottle.yml", data=BOTTLE_YML.encode())
    top = member("bottle", tarfile.DIRTYPE, mode=0o750)
    bottle = [
        top, yml,
        member("bottle/dosdevices", tarfile.DIRTYPE),
        member("bottle/dosdevices/c:", tarfile.SYMTYPE, link="../drive_c"),
        member("bottle/dosdevices/z:", tarfile.SYMTYPE, link="/"),
        member("bottle/drive_c", tarfile.DIRTYPE),
        member("bottle/drive_c/game.exe", data=b"MZ\x90\x00" * 64, mode=0o755),
        member("bottle/drive_c/data.pak", data=b"PAK\x01 shared level data\n"),
        member("bottle/drive_c/data.pak.bak", tarfile.LNKTYPE, link="bottle/drive_c/data.pak"),
        member("bottle/drive_c/latest.log", tarfile.SYMTYPE, link="data.pak"),
        member("bottle/drive_c/Caf\u00e9.txt", data=b"save slot 1\n", mode=0o600),
        member("bottle/drive_c/readonly", tarfile.DIRTYPE, mode=0o555),
    ]
    cases = {
        "bottle": bottle,
        "bottle-gnu": bottle,
        "parent": [top, yml, member("../evil")],
        "absolute": [top, yml, member("/etc/evil")],
        "climbs-out-later": [top, yml, member("bottle/a/../../../evil")],
        "below-link": [top, member("bottle/z:", tarfile.SYMTYPE, link="/"),
                       member("bottle/z:/evil")],
        "below-later-link": [top, member("bottle/l/x"),
                             member("bottle/l", tarfile.SYMTYPE, link="..")],
        "link-to-parent-then-child": [top, member("bottle/up", tarfile.SYMTYPE, link="../.."),
                                      member("bottle/up/evil")],
        "hardlink-out": [top, yml, member("bottle/h", tarfile.LNKTYPE, link="../../../input.tar.gz")],
        "hardlink-to-link": [top, member("bottle/l", tarfile.SYMTYPE, link="/"),
                             member("bottle/h", tarfile.LNKTYPE, link="bottle/l"),
                             member("bottle/h/evil")],
        "file-over-link": [top, member("bottle/l", tarfile.SYMTYPE, link="../.."),
                           member("bottle/l", data=b"over")],
        "fifo": [top, yml, member("bottle/fifo", tarfile.FIFOTYPE)],
        "device": [top, yml, member("bottle/null", tarfile.CHRTYPE)],
        "setuid": [top, yml, member("bottle/setuid", data=b"#!/bin/sh\n", mode=0o4755),
                   member("bottle/setgid-dir", tarfile.DIRTYPE, mode=0o2775)],
        "target-as-link": [member(".", tarfile.SYMTYPE, link="/tmp")],
    }
    for name, members in cases.items():
        tar_format = tarfile.GNU_FORMAT if name.endswith("-gnu") else tarfile.PAX_FORMAT
        write("fuzz_safe_extract", name + ".tar.gz", tar_gz(members, tar_format))


def gzip_reader():
    # The target reads the first byte as the size of the pieces the rest
    # arrives in; 0x05 gives pieces of 486 bytes.
    def write(target, name, data):
        globals()["write"](target, name, b"\x05" + data)
    text = BOTTLE_YML.encode()
    def member(data, level=9, name=None):
        out = io.BytesIO()
        with gzip.GzipFile(filename=name or "", mode="wb", fileobj=out, compresslevel=level,
                           mtime=MTIME) as f:
            f.write(data)
        return out.getvalue()
    write("fuzz_gzip_reader", "one-member.gz", member(text))
    write("fuzz_gzip_reader", "stored.gz", member(text, level=0))
    write("fuzz_gzip_reader", "with-name.gz", member(text, name="bottle.yml"))
    write("fuzz_gzip_reader", "two-members.gz", member(text[:100]) + member(text[100:]))
    write("fuzz_gzip_reader", "empty-member.gz", member(b""))
    write("fuzz_gzip_reader", "repetitive.gz", member(b"MZ\x90\x00" * 4096))
    write("fuzz_gzip_reader", "garbage-after.gz", member(text) + b"\0\0junk")
    write("fuzz_gzip_reader", "bottle.tar.gz",
          (CORPUS / "fuzz_safe_extract" / "bottle.tar.gz").read_bytes()
          if (CORPUS / "fuzz_safe_extract" / "bottle.tar.gz").exists() else member(text))


def main():
    bottle_yml()
    settings()
    header_params()
    archive_records()
    command_lines()
    safe_extract()
    gzip_reader()


if __name__ == "__main__":
    main()
