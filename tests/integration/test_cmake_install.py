"""`cmake --install` puts the programs, the manual pages and the shell
completions where the system's tools look for them. The reduced front-end,
`client` in the build tree, is installed as vorlen-client."""

import os
import shlex
import shutil
import subprocess

import pytest

from conftest import REPO, bin_dir

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"

# Installed path below the prefix -> the source it must be a copy of (None
# for the programs, which are built).
INSTALLED = {
    "bin/vorlen-cli": None,
    "bin/vorlen-client": None,
    "share/man/man1/vorlen-cli.1": "docs/man/vorlen-cli.1",
    "share/man/man1/vorlen-client.1": "docs/man/vorlen-client.1",
    "share/bash-completion/completions/vorlen-cli": "completions/vorlen.bash",
    "share/bash-completion/completions/vorlen-client": "completions/vorlen.bash",
    "share/zsh/site-functions/_vorlen-cli": "completions/_vorlen-cli",
    "share/fish/vendor_completions.d/vorlen-cli.fish": "completions/vorlen.fish",
    "share/fish/vendor_completions.d/vorlen-client.fish": "completions/vorlen.fish",
}
PROGRAMS = ["vorlen-cli", "vorlen-client"]


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """A fresh installation from the build directory under test."""
    build = bin_dir()
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not installed")
    if not (build / "CMakeCache.txt").is_file():
        pytest.skip("%s is not a CMake build directory" % build)
    target = tmp_path_factory.mktemp("prefix")
    done = subprocess.run(["cmake", "--install", str(build), "--prefix", str(target)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert done.returncode == 0, done.stdout.decode()
    return target


def test_installs_programs_pages_and_completions(prefix):
    assert sorted(path.name for path in (prefix / "bin").iterdir()) == PROGRAMS
    for relative, source in INSTALLED.items():
        path = prefix / relative
        assert path.is_file(), relative
        if source is None:
            assert os.access(path, os.X_OK), relative
        else:
            assert path.read_bytes() == (REPO / source).read_bytes(), relative


@pytest.mark.parametrize("program", PROGRAMS)
def test_installed_program_runs(prefix, run, program):
    result = run(prefix / "bin" / program, "--help")
    assert result.status == 0, result
    assert result.out.startswith("usage: %s " % program), result


@pytest.mark.parametrize("program", PROGRAMS)
def test_installed_page_is_found_by_man(prefix, program_env, program):
    if shutil.which("man") is None:
        pytest.skip("man is not installed")
    done = subprocess.run(["man", "-M", str(prefix / "share" / "man"), "-w", program],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=program_env)
    assert done.stdout.decode().strip() == str(prefix / "share/man/man1" / (program + ".1"))


@pytest.mark.parametrize("program", PROGRAMS)
def test_bash_completion_loads_the_installed_file_on_demand(prefix, program_env, program):
    if not os.path.exists(BASH_COMPLETION):
        pytest.skip("bash-completion is not installed")
    env = dict(program_env, XDG_DATA_DIRS=str(prefix / "share"))
    script = "source %s; __load_completion %s && complete -p %s" % (
        shlex.quote(BASH_COMPLETION), program, program)
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", script],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    assert done.stdout.decode().split()[-1:] == [program], done
