"""Shell completion in the real shells: what bash, zsh and fish offer
after a partly typed command line, with this repository's completion files
loaded as each shell loads installed ones. The commands and options offered
are those the built programs list in their --help output; directories are
offered where a directory is wanted and archives where an archive is."""

import dataclasses
import os
import shutil
import subprocess

import pytest

from help_grammar import read_grammar
from shell_completion import BASH_COMPLETION, COMPLETIONS, MATCHES, PROGRAMS, installed_names

SHELLS = ["bash", "zsh", "fish"]


@pytest.fixture(params=SHELLS)
def complete(request, program_env, tmp_path):
    """complete(*lines) runs the completion of `request.param` for each line,
    with the cursor at its end, in a directory holding two directories, an
    archive and two other files; returns the offered words, a set per line."""
    shell = request.param
    if shutil.which(shell) is None:
        pytest.skip("%s is not installed" % shell)
    cwd = tmp_path / "work"
    for directory in ("bottles", "downloads"):
        (cwd / directory).mkdir(parents=True)
    for name in ("game.tar.gz", "notes.txt", "plain.tar"):
        (cwd / name).write_bytes(b"")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    # The programs are found on PATH under their installed names.
    env = dict(program_env, PATH=os.pathsep.join(
        [str(installed_names(tmp_path / "bin")), program_env["PATH"]]))

    def run_completion(*lines):
        return MATCHES[shell](list(lines), env, cwd, scratch)

    run_completion.shell = shell
    return run_completion


@pytest.fixture(params=PROGRAMS)
def grammar(request, run, tmp_path):
    """The grammar of the program installed as `request.param`, run under
    that name."""
    program = installed_names(tmp_path / "bin") / request.param
    return dataclasses.replace(read_grammar(run, str(program)), program=request.param)


def test_commands_and_global_options_come_from_the_help(complete, grammar):
    program = grammar.program
    assert complete(program + " ", program + " --", program + " -") == [
        set(grammar.main.commands),
        set(grammar.main.options),
        set(grammar.main.options) | grammar.main.short_options]


def test_options_of_every_command_come_from_the_help(complete, grammar):
    lines, expected = [], []
    for command, level in grammar.commands.items():
        lines += ["%s %s --" % (grammar.program, command), "%s %s -" % (grammar.program, command)]
        expected += [set(level.options), set(level.options) | level.short_options]
    for line, offered, wanted in zip(lines, complete(*lines), expected):
        assert offered == wanted, line


DIRECTORIES = {"bottles", "downloads"}
ARCHIVES_AND_DIRECTORIES = DIRECTORIES | {"game.tar.gz"}

# (partial command line, what is offered), in every shell; the directory
# holds the directories bottles/ and downloads/ and the files game.tar.gz,
# notes.txt and plain.tar.
CASES = [
    ("vorlen-cli upload ", ARCHIVES_AND_DIRECTORIES),
    ("vorlen-cli upload g", {"game.tar.gz"}),
    ("vorlen-cli upload --name x ", ARCHIVES_AND_DIRECTORIES),
    ("vorlen-cli upload --name=x ", ARCHIVES_AND_DIRECTORIES),
    ("vorlen-cli upload --tags ", set()),
    ("vorlen-cli upload --arch ", {"win32", "win64"}),
    ("vorlen-cli upload --arch=win6", {"win64"}),
    ("vorlen-cli upload game.tar.gz --w", {"--windows-version"}),
    ("vorlen-cli download ", set()),
    ("vorlen-cli download 3 ", DIRECTORIES),
    ("vorlen-cli download 3 d", {"downloads"}),
    ("vorlen-cli install ", set()),
    ("vorlen-cli install --bottles-dir ", DIRECTORIES),
    ("vorlen-cli install --bottles-dir=b", {"bottles"}),
    ("vorlen-cli install --rep", {"--replace"}),
    ("vorlen-cli wizard-upload --bottles-dir ", DIRECTORIES),
    ("vorlen-cli --server=http://127.0.0.1:8080 ",
     {"list", "upload", "download", "install", "scan-local", "wizard-upload", "wizard-install"}),
    ("vorlen-cli --server http://127.0.0.1:8080 wiz", {"wizard-upload", "wizard-install"}),
    ("vorlen-client wiz", {"wizard-upload"}),
    ("vorlen-client install --bottles-dir ", DIRECTORIES),
    ("vorlen-client wizard-install --", set()),
]

# Cases for some shells only. The programs take a long option shortened to
# a unique prefix, which only the bash function follows; zsh's own URL
# completer offers the schemes it knows after --server.
SHELL_CASES = {
    "bash": [
        ("vorlen-cli upload --na x ", ARCHIVES_AND_DIRECTORIES),
        ("vorlen-cli scan-local --bott ", DIRECTORIES),
        ("vorlen-cli --ser http://127.0.0.1:8080 scan-local --j", {"--json"}),
        ("vorlen-cli --server ", set()),
    ],
    "zsh": [],
    "fish": [("vorlen-cli --server ", set())],
}


def test_offers_what_each_position_takes(complete):
    cases = CASES + SHELL_CASES[complete.shell]
    offered = complete(*(line for line, _ in cases))
    failures = ["%r: offered %s, expected %s" % (line, sorted(got), sorted(expected))
                for (line, expected), got in zip(cases, offered) if got != expected]
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("shell, file_name", [("zsh", "_vorlen-cli"), ("fish", "vorlen.fish")])
def test_other_shells_parse_their_file(shell, file_name):
    if shutil.which(shell) is None:
        pytest.skip("%s is not installed" % shell)
    done = subprocess.run([shell, "-n", str(COMPLETIONS / file_name)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (done.returncode, done.stderr.decode()) == (0, "")


def test_files_register_only_the_installed_names():
    """An installed completion file takes over completion of every name it
    registers, so it names only the programs the package installs."""
    first_line = (COMPLETIONS / "_vorlen-cli").read_text().splitlines()[0]
    assert first_line.split() == ["#compdef"] + PROGRAMS
    if not os.path.exists(BASH_COMPLETION):
        pytest.skip("bash-completion is not installed")
    script = "source %s; source %s; complete -p" % (BASH_COMPLETION, COMPLETIONS / "vorlen.bash")
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", script],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert done.returncode == 0, done.stderr
    registered = {line.split()[-1] for line in done.stdout.decode().splitlines()
                  if " _vorlen " in line + " "}
    assert registered == set(PROGRAMS)
