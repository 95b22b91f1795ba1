"""The command grammar of a built program, read back from its own --help
output, so that documents and completions can be checked against what the
program really accepts."""

import dataclasses
import re

# Section headings of the help texts whose entries name arguments.
OPTIONS = "options"
POSITIONALS = "positional arguments"
COMMANDS = "commands"

_HEADING = re.compile(r"^(\S[^:]*):$")
_ENTRY = re.compile(r"^  (\S.*)$")
_OPTION = re.compile(r"^(?:(-\w), )?(--[\w-]+)(?: (\S+))?")


@dataclasses.dataclass
class Level:
    """One help text: the usage line, and the entries of each section."""
    usage: str
    options: dict      # long option -> placeholder, or None for a flag
    short_options: set
    positionals: list  # placeholders, in order
    commands: dict     # command word -> one-line help


def _sections(text):
    """The help text split into {heading: [entry lines]} plus the usage."""
    lines = text.splitlines()
    usage_lines = []
    for line in lines:
        if not line.strip():
            break
        usage_lines.append(line)
    usage = " ".join(" ".join(usage_lines).split())
    assert usage.startswith("usage: "), text
    sections, heading = {}, None
    for line in lines[len(usage_lines):]:
        match = _HEADING.match(line)
        if match:
            heading = match.group(1)
            sections[heading] = []
        elif heading is not None and _ENTRY.match(line):
            sections[heading].append(_ENTRY.match(line).group(1))
    return usage[len("usage: "):], sections


def parse_help(text):
    """Reads one --help output into a Level."""
    usage, sections = _sections(text)
    options, short_options = {}, set()
    for entry in sections.get(OPTIONS, []):
        match = _OPTION.match(entry)
        assert match, "unexpected option entry %r" % entry
        short, long_name, placeholder = match.groups()
        if short:
            short_options.add(short)
        options[long_name] = placeholder
    positionals = [entry.split()[0] for entry in sections.get(POSITIONALS, [])]
    commands = {}
    for entry in sections.get(COMMANDS, []):
        word, _, help_text = entry.partition(" ")
        commands[word] = " ".join(help_text.split())
    return Level(usage, options, short_options, positionals, commands)


@dataclasses.dataclass
class Grammar:
    program: str
    main: Level
    commands: dict  # command word -> Level


def read_grammar(run, program):
    """Runs `program --help` and `program COMMAND --help` for every command
    it lists; `run` is the fixture of conftest.py."""
    def help_of(*args):
        result = run(program, *args, "--help")
        assert result.status == 0, result
        return parse_help(result.out)

    main = help_of()
    assert main.commands, "no commands in the help of %s" % program
    return Grammar(program, main, {word: help_of(word) for word in main.commands})
