"""`wizard-install` driven through standard input: the numbered archive
table, the selection prompt, the question before replacing a bottle, the
directory a pick installs into, and that a refusal changes nothing."""

import io
import json
import re
import tarfile

import pytest

from sample_bottles import make_sample_bottle
from scripted_server import Reply

pytestmark = pytest.mark.usefixtures("settings_file")

SELECT = "\nSelect an archive number: "
INVALID = "Please enter a valid number.\n"
OUT_OF_RANGE = "Choice out of range.\n"
HEADER = ("#    ID   Name                           Bottle                         "
          "Arch     Runner               Size(MB)")
SEPARATOR = "-" * 114


def row(position, id_, name, bottle, arch, runner, size):
    """A numbered table row from cell texts already cut to their columns."""
    return " ".join([position.ljust(4), id_.ljust(4), name.ljust(30), bottle.ljust(30),
                     arch.ljust(8), runner.ljust(18), size.rjust(10)])


def pack_bottle(tmp_path, directory, **details):
    """The bytes of a gzip-compressed tar holding a fresh sample bottle under
    `directory`, as Python's tarfile packs it."""
    source = tmp_path / "to-pack"
    make_sample_bottle(source, directory, exe_size=4096, **details)
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        archive.add(source / directory, arcname=directory)
    return buffer.getvalue()


def existing_bottle(bottles_dir, directory):
    """A local bottle that must survive a refused or abandoned install."""
    bottle = bottles_dir / directory
    bottle.mkdir(parents=True)
    (bottle / "bottle.yml").write_text("Name: Old\n")
    (bottle / "old-save.txt").write_text("hours of play\n")
    return bottle


def tree(root):
    return sorted(str(path.relative_to(root)) for path in root.rglob("*"))


def serve(server, records, downloads=None):
    server.route("GET", "/archives", Reply(200, json.dumps(records),
                                           headers=[("Content-Type", "application/json")]))
    for archive_id, body in (downloads or {}).items():
        server.route("GET", "/archives/%d/download" % archive_id, Reply(200, body))


def wizard(run, server_url, bottles_dir, answers, *extra):
    return run("vorlen-cli", "--server", server_url, "wizard-install", "--bottles-dir",
               bottles_dir, *extra, input=answers)


def test_table_prompts_and_an_install_without_a_question(run, scripted_server, tmp_path,
                                                         tmp_dir):
    records = [
        {"id": 7, "name": "Old Backup", "bottle_name": "Old-Dir", "arch": "win32",
         "runner": "wine-8.0", "size_bytes": 1572864},
        {"id": 3, "name": "Game: Remastered " + "x" * 20, "bottle_name": "Game-Dir",
         "arch": "win64", "runner": "soda-9.0-1", "size_bytes": 2621440},
    ]
    serve(scripted_server, records, {3: pack_bottle(tmp_path, "Packed-As")})
    bottles = tmp_path / "bottles"   # does not exist yet
    result = wizard(run, scripted_server.url, bottles, "abc\n2\n")
    assert result.status == 0 and result.stderr == b"", result

    table = "\n".join([
        HEADER, SEPARATOR,
        row("1", "7", "Old Backup", "Old-Dir", "win32", "wine-8.0", "1.50"),
        row("2", "3", "Game: Remastered xxxxxxxxxxxxx", "Game-Dir", "win64", "soda-9.0-1",
            "2.50"),
    ]) + "\n"
    assert len(HEADER) == 110
    assert re.fullmatch(
        re.escape(table + SELECT + INVALID + SELECT + "Downloaded to %s/bottle-install-" % tmp_dir)
        + r"[^/\n]+" + re.escape("/archive-3.tar.gz\nInstalled bottle 'Game-Dir' to %s/Game-Dir\n"
                                 % bottles), result.out), result

    assert [r.request_line for r in scripted_server.requests] == [
        "GET /archives HTTP/1.1", "GET /archives/3/download HTTP/1.1"]
    assert [p.name for p in bottles.iterdir()] == ["Game-Dir"]
    assert (bottles / "Game-Dir" / "bottle.yml").is_file()
    assert (bottles / "Game-Dir" / "dosdevices" / "z:").readlink().as_posix() == "/"
    assert list(tmp_dir.iterdir()) == []


def test_empty_server_list(run, scripted_server, tmp_path):
    serve(scripted_server, [])
    result = wizard(run, scripted_server.url, tmp_path / "bottles", "1\n")
    assert result.status == 0 and result.stderr == b"", result
    assert result.out == "No archives found on the server.\n"
    assert not (tmp_path / "bottles").exists()


# (case, answers to the selection prompt, what each wrong one prints, bottle picked)
CHOICES = [
    ("letters", ["abc", "1"], [INVALID], "First"),
    ("empty answer", ["", "2"], [INVALID], "Second"),
    ("sign alone and a decimal", ["-", "2.0", "2"], [INVALID, INVALID], "Second"),
    ("zero", ["0", "1"], [OUT_OF_RANGE], "First"),
    ("negative", ["-1", "1"], [OUT_OF_RANGE], "First"),
    ("one above the count", ["3", "2"], [OUT_OF_RANGE], "Second"),
    ("40 digits", ["4" * 40, "-" + "4" * 40, "1"], [OUT_OF_RANGE] * 2, "First"),
    ("2**64 + 2 does not wrap to 2", ["18446744073709551618", "1"], [OUT_OF_RANGE], "First"),
    ("leading plus", ["+1"], [], "First"),
    ("surrounded by spaces", [" 2 "], [], "Second"),
]


@pytest.mark.parametrize("case, answers, messages, picked", CHOICES, ids=[c[0] for c in CHOICES])
def test_selection_prompt(run, scripted_server, tmp_path, tmp_dir, case, answers, messages,
                          picked):
    records = [{"id": 10 + n, "name": "Archive %s" % name, "bottle_name": name, "size_bytes": 1}
               for n, name in enumerate(["First", "Second"])]
    serve(scripted_server, records)
    bottles = tmp_path / "bottles"
    for name in ("First", "Second"):
        existing_bottle(bottles, name)
    before = tree(bottles)
    # Both bottles exist, so the pick shows in the replace question; input
    # ends there.
    result = wizard(run, scripted_server.url, bottles, "".join(a + "\n" for a in answers))
    assert result.status == 1 and len(result.err_lines) == 1, result
    question = "Bottle '%s' already exists at %s/%s. Replace? [y/N]: " % (picked, bottles, picked)
    assert result.out.endswith("%s\n" % SEPARATOR + "".join(
        row(str(n + 1), str(10 + n), "Archive " + name, name, "-", "-", "0.00") + "\n"
        for n, name in enumerate(["First", "Second"]))
        + "".join(SELECT + m for m in messages) + SELECT + question), result
    assert tree(bottles) == before
    assert len(scripted_server.requests) == 1
    assert list(tmp_dir.iterdir()) == []


@pytest.fixture
def one_archive(archive_server, tmp_path):
    """The bundled server holding one packed bottle "Game-Dir", and a local
    bottle of that name already in the Bottles directory."""
    archive_server.seed("Game: Remastered", pack_bottle(tmp_path, "Game-Dir"),
                        "Game-Dir-20240501-100000.tar.gz", bottle_name="Game-Dir",
                        arch="win64", runner="soda-9.0-1")
    bottles = tmp_path / "bottles"
    existing_bottle(bottles, "Game-Dir")
    return archive_server, bottles


# (case, extra arguments, answers, asked, replaced)
REPLACE = [
    ("Y in capitals", [], "1\nY\n", True, True),
    ("yes surrounded by spaces", [], "1\n  yes \n", True, True),
    ("YES", [], "1\nYES\n", True, True),
    ("Enter alone", [], "1\n\n", True, False),
    ("n", [], "1\nn\n", True, False),
    ("yes with more words", [], "1\nyes please\n", True, False),
    ("a number", [], "1\n1\n", True, False),
    ("--replace asks nothing", ["--replace"], "1\n", False, True),
    ("--replace by prefix", ["--rep"], "1\nn\n", False, True),
]


@pytest.mark.parametrize("case, extra, answers, asked, replaced", REPLACE,
                         ids=[r[0] for r in REPLACE])
def test_existing_bottle(run, one_archive, tmp_dir, case, extra, answers, asked, replaced):
    server, bottles = one_archive
    target = bottles / "Game-Dir"
    before = tree(target)
    result = wizard(run, server.url, bottles, answers, *extra)
    question = "Bottle 'Game-Dir' already exists at %s. Replace? [y/N]: " % target
    assert (question in result.out) == asked, result
    if replaced:
        assert result.status == 0 and result.stderr == b"", result
        assert result.out.endswith("\nInstalled bottle 'Game-Dir' to %s\n" % target), result
        assert not (target / "old-save.txt").exists()
        assert "Name: 'Game: Remastered'" in (target / "bottle.yml").read_text()
        assert (target / "drive_c" / "Program Files" / "Game" / "game.exe").stat().st_size == 4096
    else:
        assert result.status == 1, result
        assert result.err == ("Bottle already exists: %s\nUse --replace to overwrite it.\n"
                              % target), result
        assert result.out.endswith(question), result
        assert tree(target) == before
        assert (target / "bottle.yml").read_text() == "Name: Old\n"
    assert list(tmp_dir.iterdir()) == []


@pytest.mark.parametrize("answers", ["", "1\n"], ids=["at the selection", "at the question"])
def test_end_of_input_installs_and_removes_nothing(run, one_archive, tmp_dir, answers):
    server, bottles = one_archive
    before = tree(bottles)
    result = wizard(run, server.url, bottles, answers)
    assert result.status == 1, result
    assert len(result.err_lines) == 1 and result.err_lines[0], result
    assert "Downloaded" not in result.out and "Installed" not in result.out
    assert tree(bottles) == before
    assert list(tmp_dir.iterdir()) == []


# (case, name members of the record, directory the bottle installs into)
NAMES = [
    ("bottle name first", {"name": "Display", "bottle_name": "Bottle-Dir"}, "Bottle-Dir"),
    ("null bottle name", {"name": "Display", "bottle_name": None}, "Display"),
    ("empty bottle name", {"name": "Display", "bottle_name": ""}, "Display"),
    ("neither name", {"name": None}, "unknown-bottle"),
    ("both empty", {"name": "", "bottle_name": ""}, "unknown-bottle"),
]


@pytest.mark.parametrize("case, names, directory", NAMES, ids=[n[0] for n in NAMES])
def test_directory_of_the_installed_bottle(run, scripted_server, tmp_path, tmp_dir, case, names,
                                           directory):
    serve(scripted_server, [{"id": 5, "size_bytes": 10, **names}],
          {5: pack_bottle(tmp_path, "Packed-As")})
    bottles = tmp_path / "bottles"
    result = wizard(run, scripted_server.url, bottles, "1\n")
    assert result.status == 0 and result.stderr == b"", result
    assert "Replace?" not in result.out
    assert result.out.endswith("Installed bottle '%s' to %s/%s\n" % (directory, bottles, directory))
    assert [p.name for p in bottles.iterdir()] == [directory]
    assert (bottles / directory / "bottle.yml").is_file()
    assert list(tmp_dir.iterdir()) == []


@pytest.mark.parametrize("bottle_name", ["..", "a/b", ".", "Ev\x1b[31mil\nx"])
def test_name_that_is_no_single_component_is_refused_without_a_question(
        run, scripted_server, tmp_path, tmp_dir, bottle_name):
    serve(scripted_server, [{"id": 5, "name": "Game", "bottle_name": bottle_name,
                             "size_bytes": 10}], {5: pack_bottle(tmp_path, "Packed-As")})
    bottles = tmp_path / "bottles"
    (bottles / "a" / "b").mkdir(parents=True)
    (bottles / "a" / "b" / "bottle.yml").write_text("Name: Old\n")
    # A directory of that name, left by something else, draws no question.
    (bottles / "Ev\x1b[31mil\nx").mkdir()
    before = tree(tmp_path)
    result = wizard(run, scripted_server.url, bottles, "1\ny\n")
    assert result.status == 1 and len(result.err_lines) >= 1, result
    assert "Replace?" not in result.out and "Installed" not in result.out, result
    assert tree(tmp_path) == before
    assert len(scripted_server.requests) == 1


def test_failed_listing(run, refused_url, tmp_path):
    result = wizard(run, refused_url, tmp_path / "bottles", "1\n")
    assert result.status == 1, result
    assert result.err == "Connection error: [Errno 111] Connection refused\n"
    assert result.stdout == b""


def test_failed_download_after_the_pick(run, scripted_server, tmp_path, tmp_dir):
    serve(scripted_server, [{"id": 5, "name": "Game", "bottle_name": "Game-Dir",
                             "size_bytes": 10}])
    scripted_server.route("GET", "/archives/5/download", Reply(404, "Archive not found"))
    bottles = tmp_path / "bottles"
    result = wizard(run, scripted_server.url, bottles, "1\n")
    assert result.status == 1, result
    assert result.err == "HTTP 404: Archive not found\n"
    assert not (bottles / "Game-Dir").exists()
    assert list(tmp_dir.iterdir()) == []
