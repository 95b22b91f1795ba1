"""`scan-local`: the bottles found in a Bottles data directory, as the table
and the JSON that both programs print, and how unreadable bottles end."""

import json
import os
import subprocess

import pytest

from conftest import program_path, with_file_modes_binding, write_settings
from sample_bottles import make_sample_bottle

PROGRAMS = ["vorlen-cli", "client"]

# The settings file exists already: its first-run notice is not under test here.
pytestmark = pytest.mark.usefixtures("settings_file")

HEADER = ("Dir                      Name                         Arch     "
          "Runner             Env          Windows   ")
RULE = "-" * 110
assert len(HEADER) == 105


def row(directory, name, arch, runner, environment, windows):
    """A table row from cell texts already cut to their columns."""
    return " ".join([directory.ljust(24), name.ljust(28), arch.ljust(8), runner.ljust(18),
                     environment.ljust(12), windows.ljust(10)])


def make_realistic_set(bottles):
    """Bottles whose names sort differently by code point than by any
    locale, with details that overflow their columns; plus things that are
    no bottles."""
    make_sample_bottle(bottles, "game", name="Caf\u00e9 \U0001d11e / x")
    make_sample_bottle(bottles, "Zeta", name=None, arch=None, environment=None)
    make_sample_bottle(bottles, "\u00dcn\u00efc\u00f8d\u00e9-Spiel-mit-langem-Namen",
                       name="\u00c9lan Vital: The Definitive \u00c9dition",
                       arch="win64-experimental", runner="caffe-7.20-experimental",
                       environment="Application-Custom", windows="win10-22H2-x")
    make_sample_bottle(bottles, "alpha", name='Say "Hi"\t\\ back', runner=None, windows=None)
    # Left out: no bottle.yml, plain files, a link to nowhere.
    (bottles / "empty").mkdir()
    (bottles / "notes").mkdir()
    (bottles / "notes" / "readme.txt").write_text("not a bottle\n")
    (bottles / "bottle.yml").write_text("Name: 'a file, not a bottle'\n")
    (bottles / "stray.tar.gz").write_bytes(b"\x1f\x8b")
    os.symlink(bottles / "gone", bottles / "dangling")


REALISTIC_TABLE = [
    row("Zeta", "Zeta", "-", "soda-9.0-1", "-", "win10"),
    row("alpha", 'Say "Hi"\t\\ back', "win64", "-", "Gaming", "-"),
    row("game", "Caf\u00e9 \U0001d11e / x", "win64", "soda-9.0-1", "Gaming", "win10"),
    # Cut by code points: 24, 28, 18, 12 and 10 of them; the arch is never cut.
    row("\u00dcn\u00efc\u00f8d\u00e9-Spiel-mit-langem", "\u00c9lan Vital: The Definitive \u00c9",
        "win64-experimental", "caffe-7.20-experim", "Application-", "win10-22H2"),
]

REALISTIC_JSON = """[
  {
    "name": "Zeta",
    "directory": "Zeta",
    "path": "{dir}/Zeta",
    "arch": "-",
    "runner": "soda-9.0-1",
    "environment": "-",
    "windows": "win10"
  },
  {
    "name": "Say \\"Hi\\"\\t\\\\ back",
    "directory": "alpha",
    "path": "{dir}/alpha",
    "arch": "win64",
    "runner": "-",
    "environment": "Gaming",
    "windows": "-"
  },
  {
    "name": "Caf\\u00e9 \\ud834\\udd1e / x",
    "directory": "game",
    "path": "{dir}/game",
    "arch": "win64",
    "runner": "soda-9.0-1",
    "environment": "Gaming",
    "windows": "win10"
  },
  {
    "name": "\\u00c9lan Vital: The Definitive \\u00c9dition",
    "directory": "\\u00dcn\\u00efc\\u00f8d\\u00e9-Spiel-mit-langem-Namen",
    "path": "{dir}/\\u00dcn\\u00efc\\u00f8d\\u00e9-Spiel-mit-langem-Namen",
    "arch": "win64-experimental",
    "runner": "caffe-7.20-experimental",
    "environment": "Application-Custom",
    "windows": "win10-22H2-x"
  }
]
"""


def table(shown_dir, rows):
    return "\n".join(["Local Bottles directory: " + shown_dir, HEADER, RULE, *rows]) + "\n"


@pytest.fixture
def bottles(tmp_path):
    path = tmp_path / "bottles"
    path.mkdir()
    return path


@pytest.mark.parametrize("program", PROGRAMS)
def test_table_of_a_realistic_set(run, bottles, program):
    make_realistic_set(bottles)
    result = run(program, "scan-local", "--bottles-dir", bottles)
    assert result.status == 0, result
    assert result.stderr == b""
    assert result.out == table(str(bottles), REALISTIC_TABLE)


@pytest.mark.parametrize("program", PROGRAMS)
def test_json_of_a_realistic_set(run, bottles, program):
    make_realistic_set(bottles)
    result = run(program, "scan-local", "--bottles-dir", bottles, "--json")
    assert result.status == 0, result
    assert result.stderr == b""
    assert result.stdout == REALISTIC_JSON.replace("{dir}", str(bottles)).encode("ascii")


# (case, program, where the directory is named: "option", "settings" or
# "default", the directory as given, as shown)
SOURCES = [
    ("vorlen-cli option", "vorlen-cli", "option", "./b//c/", "b/c"),
    ("client option", "client", "option", "./b//c/", "b/c"),
    ("vorlen-cli settings file", "vorlen-cli", "settings", "./b//c/", "b/c"),
    ("dot-dot kept", "vorlen-cli", "option", "b/../b/c/.", "b/../b/c"),
    ("client built-in default", "client", "default", None, None),
]


@pytest.mark.parametrize("case, program, source, given, shown", SOURCES,
                         ids=[s[0] for s in SOURCES])
def test_where_the_bottles_dir_comes_from(run, home, tmp_path, case, program, source, given,
                                          shown):
    if source == "default":
        bottles = home / ".var/app/com.usebottles.bottles/data/bottles/bottles"
        bottles.mkdir(parents=True)
        shown = str(bottles)
    else:
        bottles = tmp_path / "b" / "c"
        bottles.mkdir(parents=True)
    make_sample_bottle(bottles, "game", name="Game")
    # A settings file naming another directory: only `vorlen-cli` may read it,
    # and only when no option is given.
    decoy = tmp_path / "decoy"
    make_sample_bottle(decoy, "decoy", name="Decoy")
    write_settings(home, bottles_dir=given if source == "settings" else decoy)
    args = ["--bottles-dir", given] if source == "option" else []

    result = run(program, "scan-local", *args, cwd=tmp_path)
    assert result.status == 0, result
    assert result.out == table(shown, [row("game", "Game", "win64", "soda-9.0-1", "Gaming",
                                           "win10")])
    result = run(program, "scan-local", *args, "--json", cwd=tmp_path)
    assert result.status == 0, result
    assert '"path": "%s/game",\n' % shown in result.out


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("kind", ["missing", "dangling link", "only non-bottles"])
def test_nothing_to_list(run, tmp_path, program, kind):
    bottles = tmp_path / "bottles"
    if kind == "dangling link":
        os.symlink(tmp_path / "nowhere", bottles)
    elif kind == "only non-bottles":
        (bottles / "empty").mkdir(parents=True)
        (bottles / "bottle.yml").write_text("Name: 'x'\n")
    given = str(tmp_path) + "//bottles/"
    result = run(program, "scan-local", "--bottles-dir", given)
    assert (result.status, result.out, result.err) == (
        0, "No local bottles found in %s/bottles\n" % tmp_path, ""), result
    result = run(program, "scan-local", "--bottles-dir", given, "--json")
    assert (result.status, result.out, result.err) == (0, "[]\n", ""), result


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("json_flag", [[], ["--json"]], ids=["table", "json"])
@pytest.mark.parametrize("kind", ["plain file", "link to a plain file", "link loop"])
def test_directory_that_cannot_be_listed_fails(run, tmp_path, program, json_flag, kind):
    # Only a directory that does not exist is an empty list: anything else
    # in its place must not pass for "no bottles" in a script.
    bottles = tmp_path / "bottles"
    if kind == "plain file":
        bottles.write_text("Name: 'not a directory'\n")
    elif kind == "link to a plain file":
        (tmp_path / "file").write_text("")
        os.symlink(tmp_path / "file", bottles)
    else:
        os.symlink(bottles, bottles)
    result = run(program, "scan-local", "--bottles-dir", bottles, *json_flag)
    assert result.status == 1, result
    assert result.stdout == b""
    assert len(result.err_lines) == 1 and str(bottles) in result.err, result


@pytest.mark.parametrize("program", PROGRAMS)
def test_bottle_reached_through_a_link_is_listed_under_the_link(run, tmp_path, bottles, program):
    make_sample_bottle(tmp_path / "elsewhere", "real-name", name="Linked")
    os.symlink(tmp_path / "elsewhere" / "real-name", bottles / "linked")
    result = run(program, "scan-local", "--bottles-dir", bottles)
    assert result.out == table(str(bottles), [row("linked", "Linked", "win64", "soda-9.0-1",
                                                  "Gaming", "win10")]), result
    result = run(program, "scan-local", "--bottles-dir", bottles, "--json")
    assert '"directory": "linked",\n    "path": "%s/linked",\n' % bottles in result.out, result


def make_fifo(path):
    os.mkfifo(path)


def make_directory(path):
    path.mkdir()
    (path / "Name").write_text("x\n")


def make_unreadable(path):
    path.write_text("Name: 'x'\n")
    path.chmod(0)


def make_link_loop(path):
    os.symlink(path.name, path)


UNREADABLE = [("fifo", make_fifo), ("directory", make_directory),
              ("no read permission", make_unreadable), ("link loop", make_link_loop)]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("json_flag", [[], ["--json"]], ids=["table", "json"])
@pytest.mark.parametrize("case, make", UNREADABLE, ids=[u[0] for u in UNREADABLE])
def test_unreadable_bottle_yml_fails_naming_it(run, bottles, program, json_flag, case, make):
    # As root, only without the override that reads whatever the mode says.
    command = with_file_modes_binding(program) if case == "no read permission" else [program]
    make_sample_bottle(bottles, "fine")
    (bottles / "broken").mkdir()
    make(bottles / "broken" / "bottle.yml")
    # A FIFO with no writer would block a plain open for good.
    result = run(*command, "scan-local", "--bottles-dir", bottles, *json_flag, timeout=30)
    assert result.status == 1, result
    assert result.stdout == b""
    assert len(result.err_lines) == 1 and str(bottles / "broken" / "bottle.yml") in result.err, \
        result


@pytest.mark.parametrize("program", PROGRAMS)
def test_undecodable_names_keep_their_bytes(run, bottles, program):
    # Names that differ only in bytes that are not UTF-8 stay apart, and a
    # script reading the JSON the usual way gets each directory's bytes back.
    names = [b"Bad\xffDir\xc3", b"caf", b"caf\xe8", b"caf\xe9"]
    for name in names:
        os.mkdir(os.path.join(os.fsencode(bottles), name))
    with open(os.path.join(os.fsencode(bottles), names[0], b"bottle.yml"), "wb") as f:
        # The text inside keeps its own rule: undecodable bytes dropped.
        f.write(b"Name: 'Sp\xffiel \xe9t\xc3\xa9'\nArch: win\xfe32\nRunner: a\x7fb\n")
    for name in names[1:]:
        open(os.path.join(os.fsencode(bottles), name, b"bottle.yml"), "wb").close()

    result = run(program, "scan-local", "--bottles-dir", bottles)
    assert result.status == 0, result
    shown = [os.fsdecode(name) for name in names]
    expected = table(str(bottles), [row(shown[0], "Spiel t\u00e9", "win32", "a\x7fb", "-", "-")] +
                     [row(name, name, "-", "-", "-", "-") for name in shown[1:]])
    assert result.stdout == expected.encode("utf-8", "surrogateescape"), result

    result = run(program, "scan-local", "--bottles-dir", bottles, "--json")
    assert result.status == 0, result
    records = json.loads(result.stdout)
    assert [os.fsencode(r["directory"]) for r in records] == names
    assert [os.fsencode(r["path"]) for r in records] == \
        [os.path.join(os.fsencode(bottles), name) for name in names]
    assert records[0]["name"] == "Spiel t\u00e9" and records[0]["runner"] == "a\x7fb"
    # Byte for byte what Python writes for the same records: ASCII only,
    # "\udcXX" for each undecodable byte; only DEL differs, which standard
    # JSON leaves as it is.
    python_text = json.dumps(records, indent=2).replace("\\u007f", "\x7f")
    assert result.stdout == (python_text + "\n").encode("ascii"), result
    assert b'"a\x7fb"' in result.stdout
    assert b'"caf\\udce8"' in result.stdout


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("json_flag", [[], ["--json"]], ids=["table", "json"])
def test_full_standard_output_fails(program_env, bottles, program, json_flag):
    make_sample_bottle(bottles, "game")
    with open("/dev/full", "wb") as full:
        done = subprocess.run([str(program_path(program)), "scan-local", "--bottles-dir",
                               str(bottles), *json_flag],
                              stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE,
                              env=program_env, timeout=60)
    assert done.returncode == 1, done
    assert done.stderr == b"Error: cannot write to standard output: " \
                          b"[Errno 28] No space left on device\n"
