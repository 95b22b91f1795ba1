"""The manual pages of both programs: they format without warnings, and they
document exactly the commands, options and arguments that the built programs
accept, as read from the programs' own --help output."""

import re
import shutil
import subprocess

import pytest

from conftest import REPO
from help_grammar import read_grammar

PROGRAMS = ["vorlen-cli", "client"]
# The page of each program is named as the program is installed: the
# build tree's `client` becomes vorlen-client.
INSTALLED_NAMES = {"vorlen-cli": "vorlen-cli", "client": "vorlen-client"}


def page_path(program):
    return REPO / "docs" / "man" / (INSTALLED_NAMES[program] + ".1")


def require(tool):
    if shutil.which(tool) is None:
        pytest.skip("%s is not installed" % tool)


def render(program):
    """The page as a reader sees it, one line per synopsis entry (a wide
    page keeps mandoc from wrapping them)."""
    require("mandoc")
    done = subprocess.run(["mandoc", "-T", "utf8", "-O", "width=400", str(page_path(program))],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    # Drop the overstrikes that mark bold and underlined words.
    return re.sub(".\b", "", done.stdout.decode("utf-8"))


def sections(text):
    """{heading: [lines]} of a rendered page."""
    found, heading = {}, None
    for line in text.splitlines():
        if re.match(r"^[A-Z][A-Z ]+$", line):
            heading = line
            found[heading] = []
        elif heading is not None:
            found[heading].append(line)
    return found


@pytest.fixture(params=PROGRAMS)
def program(request):
    return request.param


@pytest.fixture
def grammar(run, program):
    return read_grammar(run, program)


def test_page_has_no_lint_warnings(program):
    require("mandoc")
    done = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", str(page_path(program))],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert (done.returncode, done.stdout.decode()) == (0, "")


def test_page_formats_without_groff_warnings(program):
    require("groff")
    done = subprocess.run(["groff", "-ww", "-z", "-mdoc", str(page_path(program))],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (done.returncode, done.stderr.decode()) == (0, "")


def test_synopsis_spells_out_the_usage_of_every_command(grammar):
    """Each command's synopsis entry is its usage line (less -h), so an added,
    removed, renamed or reordered argument or placeholder shows up here."""
    # The page names the installed program; the usage, the one run here.
    installed = INSTALLED_NAMES[grammar.program]
    synopsis = [re.sub(r"^%s\b" % re.escape(installed), grammar.program, " ".join(line.split()))
                for line in sections(render(grammar.program))["SYNOPSIS"] if line.strip()]
    # The global options as the main usage shows them, such as "[--server URL]".
    global_groups = [group for group in re.findall(r"\[[^\]]*\]", grammar.main.usage)
                     if group != "[-h]"]
    assert global_groups, grammar.main.usage
    for group in global_groups:
        assert any(group in entry for entry in synopsis), group

    entries = {}
    for entry in synopsis:
        words = entry
        for group in global_groups:
            words = words.replace(" " + group, "")
        parts = words.split()
        if len(parts) > 1 and parts[1] in grammar.main.commands:
            assert parts[1] not in entries, "two synopsis entries for %s" % parts[1]
            entries[parts[1]] = words
    assert set(entries) == set(grammar.main.commands)
    for command, level in grammar.commands.items():
        expected = " ".join(level.usage.replace(" [-h]", "").split())
        assert entries[command] == expected


def test_every_command_has_an_entry_of_its_own(grammar):
    lines = sections(render(grammar.program))["COMMANDS"]
    # Entry tags sit at the first indentation; their text further in.
    tags = [line.split()[0] for line in lines if re.match(r"^ {5}\S", line)]
    assert sorted(tags) == sorted(grammar.main.commands)


def test_every_option_is_described_with_its_placeholder(grammar):
    text = render(grammar.program)
    body = text[text.index("\nDESCRIPTION\n"):]
    levels = [("(main)", grammar.main)] + list(grammar.commands.items())
    for name, level in levels:
        for option, placeholder in level.options.items():
            short = next((s for s in level.short_options if option == "--help" and s == "-h"), None)
            tag = (short + ", " if short else "") + option + (" " + placeholder if placeholder else "")
            # A described option is the tag of a list entry: alone on its
            # line, or followed by its text after at least two spaces.
            pattern = r"^ +%s(?: {2,}\S.*)?$" % re.escape(tag)
            assert re.search(pattern, body, re.MULTILINE), "%s: no entry for %r" % (name, tag)
