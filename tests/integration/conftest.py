"""Shared fixtures of the end-to-end tests.

Every test runs the built programs with a private HOME and TMPDIR under its
own tmp_path, against servers on 127.0.0.1 that listen on free ports, so
tests never touch the user's settings and may run side by side.

    def test_something(run, scripted_server):
        scripted_server.add(Reply(200, body=b"[]"))
        result = run("vorlen-cli", "--server", scripted_server.url, "list")
        assert result.status == 0 and result.out == "No archives found.\n"
"""

import dataclasses
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import time
import urllib.request
import uuid

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from scripted_server import Reply, ScriptedServer  # noqa: E402,F401

REPO = HERE.parent.parent
PYTHON = "/usr/bin/python3"
ARCHIVE_SERVER = HERE / "archive_server.py"

# Where each program lands below the build directory.
PROGRAMS = {
    "vorlen-cli": ("vorlen-cli/vorlen-cli", "vorlen-cli"),
    "client": ("client/client", "client"),
}

PROXY_VARIABLES = {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy",
                   "no_proxy"}


def bin_dir():
    return pathlib.Path(os.environ.get("VORLEN_BIN_DIR") or REPO / "build").resolve()


def program_path(program):
    """The built program named `program` (or `program` itself if a path)."""
    if program not in PROGRAMS:
        return pathlib.Path(program)
    for relative in PROGRAMS[program]:
        candidate = bin_dir() / relative
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
    pytest.fail("program %r not found under %s (build first, or set VORLEN_BIN_DIR)"
                % (program, bin_dir()), pytrace=False)


def with_file_modes_binding(program):
    """The command that runs `program` so that file modes bind: as it is for
    a normal user; as root, under setpriv without the capabilities that let
    root read or write whatever the modes say."""
    command = [str(program_path(program))]
    if os.geteuid() != 0:
        return command
    if shutil.which("setpriv") is None:
        pytest.skip("needs setpriv to drop root's file-permission override")
    return ["setpriv", "--bounding-set=-dac_override,-dac_read_search"] + command


@dataclasses.dataclass(repr=False)
class Result:
    status: int
    stdout: bytes
    stderr: bytes

    @property
    def out(self):
        return self.stdout.decode("utf-8", "replace")

    @property
    def err(self):
        return self.stderr.decode("utf-8", "replace")

    @property
    def err_lines(self):
        return self.err.splitlines()

    def __repr__(self):
        # Shown by failing asserts that pass the result as their message.
        return "status %d\n--- stdout\n%s--- stderr\n%s" % (self.status, self.out, self.err)


@pytest.fixture
def home(tmp_path):
    """The private home directory of the programs a test runs."""
    path = tmp_path / "home"
    path.mkdir()
    return path


@pytest.fixture
def tmp_dir(tmp_path):
    """The private TMPDIR of the programs a test runs."""
    path = tmp_path / "tmp"
    path.mkdir()
    return path


# Every program a test runs reaches 127.0.0.1 directly, whatever proxy the
# machine names; a test of proxy use overrides it.
NO_PROXY = {"no_proxy": "127.0.0.1,localhost"}


@pytest.fixture
def program_env(home, tmp_dir):
    """A clean copy of the environment: private HOME and TMPDIR, no proxies,
    and no_proxy set for the loopback addresses."""
    env = {key: value for key, value in os.environ.items()
           if key.lower() not in PROXY_VARIABLES and key not in ("TEMP", "TMP")}
    env.update(NO_PROXY)
    env["HOME"] = str(home)
    env["TMPDIR"] = str(tmp_dir)
    return env


def write_settings(home, server="http://127.0.0.1:8080", bottles_dir=None):
    """Writes ~/.vorlen.conf in `home` and returns its path."""
    path = pathlib.Path(home) / ".vorlen.conf"
    path.write_text("[vorlen]\nserver = %s\nbottles_dir = %s\n"
                    % (server, bottles_dir or pathlib.Path(home) / "bottles"),
                    encoding="utf-8")
    return path


@pytest.fixture
def settings_file(home):
    """A settings file already in place, so `vorlen-cli` prints no notice
    about creating one."""
    return write_settings(home)


@pytest.fixture
def run(program_env, tmp_path):
    """run(program, *args, input=None, env_extra=None, env_remove=(),
    timeout=120, cwd=None, preexec_fn=None) runs a built program
    ("vorlen-cli", "client" or a path) and returns its Result. Standard input
    is `input` (text or bytes), else empty. `env_remove` names variables to
    drop from the environment before `env_extra` is added."""

    def run_program(program, *args, input=None, env_extra=None, env_remove=(), timeout=120,
                    cwd=None, preexec_fn=None):
        env = dict(program_env)
        for name in env_remove:
            env.pop(name, None)
        env.update(env_extra or {})
        if isinstance(input, str):
            input = input.encode("utf-8")
        try:
            done = subprocess.run(
                [str(program_path(program)), *map(str, args)],
                input=input if input is not None else b"",
                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=env, cwd=cwd or tmp_path, timeout=timeout, preexec_fn=preexec_fn)
        except subprocess.TimeoutExpired as expired:
            pytest.fail("%s %s did not end within %s s; stderr so far: %r"
                        % (program, " ".join(map(str, args)), timeout, expired.stderr))
        return Result(done.returncode, done.stdout, done.stderr)

    return run_program


def wait_for_server(process, event, what, timeout=60):
    """Waits until a scripted server sets `event` (a held reply's `paused`,
    say) while `process` talks to it; fails with the program's output when
    the program ends first or the server never gets there within `timeout`
    seconds."""
    deadline = time.monotonic() + timeout
    while not event.wait(0.05):
        if process.poll() is not None or time.monotonic() > deadline:
            if process.poll() is None:
                process.kill()
            out, err = process.communicate()
            pytest.fail("never saw %s; status %s, stdout %r, stderr %r"
                        % (what, process.returncode, out, err))


def start_held_install(program, program_env, cwd, url, bottles, held, *extra):
    """Starts `install game` of `program` against the scripted server at
    `url` and returns the process once the server holds the download back
    at the pause of reply `held`. The caller ends the process."""
    process = subprocess.Popen(
        [str(program_path(program)), "--server", url, "install", "game",
         "--bottles-dir", str(bottles), *extra],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=program_env, cwd=cwd)
    wait_for_server(process, held.paused, "the download held back")
    return process


@pytest.fixture
def scripted_server():
    """A ScriptedServer on a free port, stopped after the test."""
    with ScriptedServer() as server:
        yield server


@pytest.fixture
def refused_url():
    """The URL of a port on 127.0.0.1 where nothing listens."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return "http://127.0.0.1:%d" % port


class ArchiveServerProcess:
    """The bundled archive server, run as its own process on a free port."""

    def __init__(self, data_dir, log_path):
        self.data_dir = pathlib.Path(data_dir)
        self.log_path = pathlib.Path(log_path)
        self.process = None
        self.url = None

    def start(self):
        env = {key: value for key, value in os.environ.items()
               if key.lower() not in PROXY_VARIABLES}
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                [PYTHON, str(ARCHIVE_SERVER), "--data-dir", str(self.data_dir),
                 "--port", "0"],
                stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL, env=env)
        line = self.process.stdout.readline().decode().strip()
        if not line.startswith("Listening on "):
            self.process.kill()
            self.process.wait()
            pytest.fail("archive server did not start: %r\n%s"
                        % (line, self.log_path.read_text(errors="replace")))
        self.url = line[len("Listening on "):]
        return self

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process.stdout.close()
            self.process = None

    def records(self):
        return get_json(self.url + "/archives")

    def seed(self, name, content=b"archive bytes", file_name="archive.tar.gz", **fields):
        return seed_archive(self.url, name, content, file_name, **fields)


@pytest.fixture
def archive_server(tmp_path):
    """The bundled archive server with a private data directory; `.url` is
    its base URL. Stopped after the test."""
    server = ArchiveServerProcess(tmp_path / "server-data", tmp_path / "server.log")
    server.start()
    yield server
    server.stop()


# Plain HTTP from the tests themselves, never through a proxy.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def get_json(url):
    with _opener.open(url, timeout=60) as answer:
        return json.load(answer)


def multipart_body(fields, file_name, content, boundary):
    """A multipart/form-data body with the text fields and one `file` part."""
    pieces = []
    for key, value in fields.items():
        pieces.append(b"--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                      % (boundary, key.encode(), str(value).encode()))
    pieces.append(b"--%s\r\nContent-Disposition: form-data; name=\"file\"; "
                  b"filename=\"%s\"\r\nContent-Type: application/gzip\r\n\r\n"
                  % (boundary, file_name.encode()))
    pieces.append(content)
    pieces.append(b"\r\n--%s--\r\n" % boundary)
    return b"".join(pieces)


def seed_archive(base_url, name, content=b"archive bytes", file_name="archive.tar.gz",
                 **fields):
    """Uploads one archive by a plain POST and returns the server's record."""
    boundary = uuid.uuid4().hex.encode()
    form = {"name": name, **{k: v for k, v in fields.items() if v is not None}}
    request = urllib.request.Request(
        base_url + "/archives", method="POST",
        data=multipart_body(form, file_name, content, boundary),
        headers={"Content-Type": "multipart/form-data; boundary=" + boundary.decode()})
    with _opener.open(request, timeout=60) as answer:
        return json.load(answer)


def pytest_sessionfinish(session, exitstatus):
    """A run in which every test was skipped ends with pytest's "no tests ran"
    status instead of success, so CTest shows such a file as skipped."""
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if exitstatus != pytest.ExitCode.OK or reporter is None:
        return
    ran = any(reporter.stats.get(kind) for kind in ("passed", "failed", "error", "xfailed", "xpassed"))
    if reporter.stats.get("skipped") and not ran:
        session.exitstatus = pytest.ExitCode.NO_TESTS_COLLECTED
