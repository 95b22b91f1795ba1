"""Shell completion: the bash function offers the commands and options that
the built programs list in their --help output, directories where a
directory is wanted and archives where an archive is wanted; the zsh and
fish files name the same commands and options."""

import os
import re
import shlex
import shutil
import subprocess

import pytest

from conftest import REPO
from help_grammar import read_grammar

COMPLETIONS = REPO / "completions"
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
PROGRAMS = ["vorlen-cli", "client"]


def comp_words(line):
    """The words bash hands a completion function for `line`: split at
    blanks, and at the word-break characters "=" and ":" (which become words
    of their own); a trailing blank starts an empty word."""
    words = []
    for blank_separated in line.split():
        words.extend(re.findall(r"[=:]+|[^=:]+", blank_separated))
    if line.endswith(" "):
        words.append("")
    return words


@pytest.fixture
def complete(program_env, tmp_path):
    """complete(line) runs the bash completion function for `line`, with the
    cursor at its end, in a directory holding two directories, an archive
    and two other files; returns the offered words as a set."""
    if shutil.which("bash") is None:
        pytest.skip("bash is not installed")
    if not os.path.exists(BASH_COMPLETION):
        pytest.skip("bash-completion is not installed")
    cwd = tmp_path / "work"
    for directory in ("bottles", "downloads"):
        (cwd / directory).mkdir(parents=True)
    for name in ("game.tar.gz", "notes.txt", "plain.tar"):
        (cwd / name).write_bytes(b"")

    def run_completion(line):
        words = comp_words(line)
        script = "\n".join([
            "source %s" % shlex.quote(BASH_COMPLETION),
            "source %s" % shlex.quote(str(COMPLETIONS / "vorlen.bash")),
            "COMP_LINE=%s" % shlex.quote(line),
            "COMP_POINT=${#COMP_LINE}",
            "COMP_WORDS=(%s)" % " ".join(shlex.quote(word) for word in words),
            "COMP_CWORD=%d" % (len(words) - 1),
            '_vorlen "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"',
            'printf "%s\\n" "${COMPREPLY[@]}"',
        ])
        done = subprocess.run(["bash", "--norc", "--noprofile", "-c", script],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=program_env, cwd=cwd, timeout=60)
        assert (done.returncode, done.stderr.decode()) == (0, ""), line
        return {word for word in done.stdout.decode().splitlines() if word}

    return run_completion


@pytest.fixture(params=PROGRAMS)
def grammar(request, run):
    return read_grammar(run, request.param)


def test_commands_and_global_options_come_from_the_help(complete, grammar):
    program = grammar.program
    assert complete(program + " ") == set(grammar.main.commands)
    assert complete(program + " --") == set(grammar.main.options)
    assert complete(program + " -") == set(grammar.main.options) | grammar.main.short_options


def test_options_of_every_command_come_from_the_help(complete, grammar):
    for command, level in grammar.commands.items():
        assert complete("%s %s --" % (grammar.program, command)) == set(level.options), command
        assert complete("%s %s -" % (grammar.program, command)) == (
            set(level.options) | level.short_options), command


DIRECTORIES = {"bottles", "downloads"}
ARCHIVES_AND_DIRECTORIES = DIRECTORIES | {"game.tar.gz"}

# (partial command line, what is offered); the directory holds the
# directories bottles/ and downloads/ and the files game.tar.gz, notes.txt
# and plain.tar.
CASES = [
    ("vorlen-cli upload ", ARCHIVES_AND_DIRECTORIES),
    ("vorlen-cli upload g", {"game.tar.gz"}),
    ("vorlen-cli upload --name x ", ARCHIVES_AND_DIRECTORIES),
    ("vorlen-cli upload --na x ", ARCHIVES_AND_DIRECTORIES),
    ("vorlen-cli upload --name=x ", ARCHIVES_AND_DIRECTORIES),
    ("vorlen-cli upload --tags ", set()),
    ("vorlen-cli upload game.tar.gz --w", {"--windows-version"}),
    ("vorlen-cli download ", set()),
    ("vorlen-cli download 3 ", DIRECTORIES),
    ("vorlen-cli download 3 d", {"downloads"}),
    ("vorlen-cli install ", set()),
    ("vorlen-cli install --bottles-dir ", DIRECTORIES),
    ("vorlen-cli install --bottles-dir=b", {"bottles"}),
    ("vorlen-cli install --rep", {"--replace"}),
    ("vorlen-cli scan-local --bott ", DIRECTORIES),
    ("vorlen-cli wizard-upload --bottles-dir ", DIRECTORIES),
    ("vorlen-cli --server ", set()),
    ("vorlen-cli --server=http://127.0.0.1:8080 ",
     {"list", "upload", "download", "install", "scan-local", "wizard-upload", "wizard-install"}),
    ("vorlen-cli --server http://127.0.0.1:8080 wiz", {"wizard-upload", "wizard-install"}),
    ("vorlen-cli --ser http://127.0.0.1:8080 scan-local --j", {"--json"}),
    ("client wiz", {"wizard-upload"}),
    ("client install --bottles-dir ", DIRECTORIES),
    ("client wizard-install --", set()),
]


def test_offers_what_each_position_takes(complete):
    failures = []
    for line, expected in CASES:
        offered = complete(line)
        if offered != expected:
            failures.append("%r: offered %s, expected %s" % (line, sorted(offered), sorted(expected)))
    assert not failures, "\n".join(failures)


def every_word_of(grammar):
    """The commands and long options of a program, help aside."""
    options = set(grammar.main.options)
    for level in grammar.commands.values():
        options |= set(level.options)
    options.discard("--help")
    return set(grammar.main.commands), options


def test_zsh_completion_names_every_command_and_option(grammar):
    text = (COMPLETIONS / "_vorlen-cli").read_text()
    assert grammar.program in text.splitlines()[0].split()[1:], "#compdef line"
    commands, options = every_word_of(grammar)
    for command in commands:
        assert re.search(r"'%s:" % re.escape(command), text), command
    for option in options:
        assert re.search(r"'%s=?\[" % re.escape(option), text), option


def test_fish_completion_names_every_command_and_option(grammar):
    text = (COMPLETIONS / "vorlen.fish").read_text()
    commands, options = every_word_of(grammar)
    for command in commands:
        assert re.search(r" -a %s " % re.escape(command), text), command
    for option in options:
        assert re.search(r" -l %s " % re.escape(option[2:]), text), option


@pytest.mark.parametrize("shell, file_name", [("zsh", "_vorlen-cli"), ("fish", "vorlen.fish")])
def test_other_shells_parse_their_file(shell, file_name):
    if shutil.which(shell) is None:
        pytest.skip("%s is not installed" % shell)
    done = subprocess.run([shell, "-n", str(COMPLETIONS / file_name)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (done.returncode, done.stderr.decode()) == (0, "")
