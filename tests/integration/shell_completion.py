"""What bash, zsh and fish offer for a partly typed command line, with the
completion files of this repository loaded the way each shell loads an
installed one. Each function takes the lines, the environment, the working
directory and a scratch directory of its own, and returns one set of offered
words per line. Directories are given without their trailing "/", and a
word completed after "--option=" without that part, as bash shows them."""

import errno
import os
import pty
import re
import select
import shlex
import shutil
import subprocess
import time

import pytest

from conftest import REPO, program_path

COMPLETIONS = REPO / "completions"
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
CAPTURE_ZSH = REPO / "tests" / "integration" / "capture_matches.zsh"
# The names the package installs the programs under, which the completion
# files register; the build tree's "client" is installed as vorlen-client.
PROGRAMS = ["vorlen-cli", "vorlen-client"]
BUILT = {"vorlen-cli": "vorlen-cli", "vorlen-client": "client"}


def installed_names(directory):
    """A directory of links named as the package installs the programs,
    to the built ones; returns it."""
    directory.mkdir(exist_ok=True)
    for name, built in BUILT.items():
        link = directory / name
        if not link.exists():
            link.symlink_to(program_path(built))
    return directory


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


def bash_matches(lines, env, cwd, scratch):
    """Sources the bash file and calls its function with COMP_WORDS and
    COMP_CWORD set as bash sets them, the cursor at the end of the line."""
    if not os.path.exists(BASH_COMPLETION):
        pytest.skip("bash-completion is not installed")
    offered = []
    for line in lines:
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
                              env=env, cwd=cwd, timeout=60)
        assert (done.returncode, done.stderr.decode()) == (0, ""), line
        offered.append({word for word in done.stdout.decode().splitlines() if word})
    return offered


def zsh_matches(lines, env, cwd, scratch, timeout=120):
    """Starts an interactive zsh on a pseudo-terminal, loads the completion
    system through compinit with the repository's function on fpath
    (capture_matches.zsh), then types each line followed by Tab, erasing the
    line (Ctrl-U) before the next one, and finally `exit`. The completion
    widget itself runs; only the words it adds are recorded on the side."""
    matches = scratch / "zsh-matches"
    matches.write_bytes(b"")
    env = dict(env, TERM="dumb", VORLEN_FPATH=str(COMPLETIONS),
               VORLEN_MATCHES=str(matches), VORLEN_DUMP=str(scratch / "zcompdump"))
    master, slave = pty.openpty()
    shell = subprocess.Popen(["zsh", "-f", "-i"], stdin=slave, stdout=slave, stderr=slave,
                             env=env, cwd=cwd, start_new_session=True)
    os.close(slave)
    pending = b"source %s\n" % shlex.quote(str(CAPTURE_ZSH)).encode()
    typed = "".join("\x15%s\t" % line for line in lines).encode() + b"\x15exit\n"
    transcript = b""
    deadline = time.monotonic() + timeout
    try:
        while True:
            if time.monotonic() > deadline:
                shell.kill()
                pytest.fail("zsh did not end; terminal so far: %r" % transcript)
            if typed and b"completion-ready> " in transcript:
                pending, typed = pending + typed, b""
            readable, writable, _ = select.select([master], [master] if pending else [], [], 0.5)
            if writable:
                pending = pending[os.write(master, pending):]
            if not readable:
                continue
            try:
                data = os.read(master, 65536)
            except OSError as error:
                if error.errno == errno.EIO:  # the shell has ended
                    break
                raise
            if not data:
                break
            transcript += data
    finally:
        os.close(master)
    assert shell.wait(timeout=timeout) == 0, transcript
    groups = matches.read_text().split("--end--\n")
    assert len(groups) == len(lines) + 1 and groups[-1] == "", (groups, transcript)
    return [{word for word in group.splitlines() if word} for group in groups[:-1]]


def fish_matches(lines, env, cwd, scratch):
    """Asks fish for `complete -C LINE`, with the fish file installed once
    under each program's name in a directory on fish_complete_path. fish
    loads a command's completions only when the command exists, so the
    built programs are on PATH."""
    directory = scratch / "fish-completions"
    directory.mkdir(exist_ok=True)
    for program in PROGRAMS:
        shutil.copyfile(COMPLETIONS / "vorlen.fish", directory / (program + ".fish"))
    script = ("set fish_complete_path $argv[1] $fish_complete_path\n"
              "for line in $argv[2..-1]; complete -C $line; echo \\x1e; end")
    done = subprocess.run(["fish", "--no-config", "-c", script, str(directory), *lines],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env, cwd=cwd, timeout=60)
    assert (done.returncode, done.stderr.decode()) == (0, "")
    groups = done.stdout.decode().split("\x1e\n")
    assert len(groups) == len(lines) + 1 and groups[-1] == "", groups
    offered = []
    for line, group in zip(lines, groups):
        current = "" if line.endswith(" ") else line.split()[-1]
        words = set()
        for entry in group.splitlines():
            word = entry.split("\t")[0]
            if current.startswith("-") and "=" in current:
                word = word[len(current.split("=")[0]) + 1:]
            words.add(word.rstrip("/"))
        offered.append(words)
    return offered


MATCHES = {"bash": bash_matches, "zsh": zsh_matches, "fish": fish_matches}
