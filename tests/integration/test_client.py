"""`client`, the reduced front-end: named as started, built-in defaults only
(the settings file is neither read nor created), and the same results as
`vorlen-cli` for the commands both offer."""

import json
import re
import subprocess

import pytest

from conftest import Result, program_path, write_settings
from sample_bottles import make_sample_bottle
from scripted_server import Reply, ScriptedServer

DEFAULT_BOTTLES = ".var/app/com.usebottles.bottles/data/bottles/bottles"


@pytest.mark.parametrize("started_as, shown", [
    ("drovane", "drovane"),
    ("/opt/tools/drovane", "drovane"),
    ("./bin/my-client", "my-client"),
    ("client", "client"),
])
def test_usage_names_the_program_as_started(program_env, home, started_as, shown):
    def start(*args):
        done = subprocess.run([started_as, *args], executable=program_path("client"),
                              stdin=subprocess.DEVNULL, capture_output=True, env=program_env,
                              timeout=60)
        return Result(done.returncode, done.stdout, done.stderr)

    result = start("--help")
    assert result.status == 0 and result.stderr == b"", result
    assert result.out.startswith("usage: %s [-h] [--server SERVER]" % shown), result
    assert "\n\nMinimal client for Drovane Server\n\n" in result.out, result

    result = start("wizard-install")
    assert result.status == 2 and result.stdout == b"", result
    assert result.err_lines[0].startswith("usage: %s [-h]" % shown), result
    assert result.err_lines[-1].startswith(
        "%s: error: argument command: invalid choice: 'wizard-install'" % shown), result
    assert list(home.iterdir()) == []


# (case, command line without --server or --bottles-dir)
DEFAULTS = [
    ("scan-local", ["scan-local"]),
    ("scan-local --json", ["scan-local", "--json"]),
    ("wizard-upload", ["wizard-upload"]),
]


@pytest.mark.parametrize("program", ["vorlen-cli", "client"])
@pytest.mark.parametrize("case, args", DEFAULTS, ids=[d[0] for d in DEFAULTS])
def test_bottles_directory_default(run, home, tmp_path, scripted_server, program, case, args):
    """The settings file names a Bottles directory: vorlen-cli scans it,
    client the built-in one below HOME; the file stays as it was."""
    settings = write_settings(home, server=scripted_server.url,
                              bottles_dir=tmp_path / "from-settings")
    text = settings.read_text()
    make_sample_bottle(tmp_path / "from-settings", "Settings-Bottle", exe_size=16)
    make_sample_bottle(home / DEFAULT_BOTTLES, "Default-Bottle", exe_size=16)

    # The wizard's input ends at its first prompt: the list shows the directory.
    result = run(program, *args)
    wanted, other = ("Settings-Bottle", "Default-Bottle") if program == "vorlen-cli" else \
        ("Default-Bottle", "Settings-Bottle")
    assert wanted in result.out and other not in result.out, result
    assert result.status == (1 if case == "wizard-upload" else 0), result
    assert "Created default config" not in result.err
    assert scripted_server.requests == []
    assert settings.read_text() == text


def normalized(text):
    """Output with the packing time stamp blanked out."""
    return re.sub(r"-\d{8}-\d{6}\.tar\.gz", "-STAMP.tar.gz", text)


def form_fields(body):
    """The text parts of a multipart body, before the file part."""
    return body[:body.index(b'name="file"')]


RECORDS = [{"id": 4, "name": "Game: Remastered", "bottle_name": "Game-Dir", "arch": "win64",
            "runner": "soda-9.0-1", "size_bytes": 2621440},
           {"id": 9, "name": None, "size_bytes": 0}]

# (case, arguments after --server, standard input, reply to every request,
#  status, a line both print)
SHARED = [
    ("list", ["list"], "", Reply(200, json.dumps(RECORDS)), 0,
     " ".join(["9   ", "-" + " " * 29, "-" + " " * 29, "-" + " " * 7, "-" + " " * 17,
               "      0.00"])),
    ("list, server error", ["list"], "", Reply(503, "Try later"), 1, "HTTP 503: Try later"),
    ("scan-local", ["scan-local", "--bottles-dir", "{bottles}"], "", None, 0,
     "Local Bottles directory: {bottles}"),
    ("scan-local --json", ["scan-local", "--json", "--bottles-dir", "{bottles}"], "", None, 0,
     '    "name": "Caf\\u00e9",'),
    ("scan-local, no bottles", ["scan-local", "--bottles-dir", "{tmp}/none"], "", None, 0,
     "No local bottles found in {tmp}/none"),
    ("wizard-upload", ["wizard-upload", "--bottles-dir", "{bottles}"], "x\n2\nMine\n\n\ngog\n",
     Reply(201, json.dumps({"id": 4, "name": "Mine"})), 0, "Uploaded archive #4: Mine"),
    ("wizard-upload, server error", ["wizard-upload", "--bottles-dir", "{bottles}"],
     "1\n\n\n\n\n", Reply(500, "Disk full"), 1, "HTTP 500: Disk full"),
    ("wizard-upload, end of input", ["wizard-upload", "--bottles-dir", "{bottles}"], "1\n\n",
     None, 1, "  2. Game-Dir (arch=win64, runner=soda-9.0-1, windows=win10)"),
]


@pytest.mark.parametrize("case, args, answers, reply, status, line", SHARED,
                         ids=[s[0] for s in SHARED])
def test_both_programs_give_the_same_results(run, home, tmp_path, tmp_dir, case, args, answers,
                                             reply, status, line):
    bottles = tmp_path / "bottles"
    make_sample_bottle(bottles, "Game-Dir", exe_size=16)
    make_sample_bottle(bottles, "Caf\u00e9 Bottle", name="Caf\u00e9", arch=None, exe_size=16)
    write_settings(home)
    client_home = tmp_path / "client-home"
    client_home.mkdir()
    words = [arg.format(bottles=bottles, tmp=tmp_path) for arg in args]

    outcomes = []
    for program, env in (("vorlen-cli", {}), ("client", {"HOME": str(client_home)})):
        with ScriptedServer() as server:
            if reply is not None:
                server.add(reply)
            result = run(program, "--server", server.url, *words, input=answers, env_extra=env)
            requests = [(r.request_line, form_fields(r.body) if r.method == "POST" else r.body)
                        for r in server.requests]
        outcomes.append((result.status, normalized(result.out), result.err, requests))
        assert list(tmp_dir.iterdir()) == [], result

    assert outcomes[0] == outcomes[1]
    assert outcomes[0][0] == status, outcomes[0]
    line = line.format(bottles=bottles, tmp=tmp_path)
    assert line in (outcomes[0][1] + outcomes[0][2]).splitlines(), outcomes[0]
    assert list(client_home.iterdir()) == []
