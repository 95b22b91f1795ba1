"""The Debian package CPack makes from the install rules: the programs
(the reduced one as vorlen-client), stripped, the manual pages compressed
as Debian compresses them, the completions where Debian's shells look, the
copyright and changelog files, and control fields whose library
dependencies were read off the programs. (Installing and
removing it is left to scripts/check_package.sh, which needs root.)"""

import gzip
import os
import re
import shutil
import subprocess

import pytest

from conftest import REPO, bin_dir

# Path in the package -> the repository file it must hold (None for the
# built programs; pages and changelog are compared after decompression).
CONTENTS = {
    "usr/bin/vorlen-cli": None,
    "usr/bin/vorlen-client": None,
    "usr/share/man/man1/vorlen-cli.1.gz": "docs/man/vorlen-cli.1",
    "usr/share/man/man1/vorlen-client.1.gz": "docs/man/vorlen-client.1",
    "usr/share/bash-completion/completions/vorlen-cli": "completions/vorlen.bash",
    "usr/share/bash-completion/completions/vorlen-client": "completions/vorlen.bash",
    "usr/share/zsh/vendor-completions/_vorlen-cli": "completions/_vorlen-cli",
    "usr/share/fish/vendor_completions.d/vorlen-cli.fish": "completions/vorlen.fish",
    "usr/share/fish/vendor_completions.d/vorlen-client.fish": "completions/vorlen.fish",
    "usr/share/doc/vorlen/copyright": "packaging/copyright",
    "usr/share/doc/vorlen/changelog.gz": None,
}


def project_version(build):
    cache = (build / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache, re.M).group(1)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """The package made from the build directory under test, and the tree it
    unpacks to."""
    build = bin_dir()
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if shutil.which(tool) is None:
            pytest.skip("%s is not installed" % tool)
    if not (build / "CPackConfig.cmake").is_file():
        pytest.skip("%s is not a CMake build directory" % build)
    if os.environ.get("VORLEN_SANITIZE"):
        # Its programs would need the sanitizers' runtimes (Depends names
        # them without versions); the package round builds the real one.
        pytest.skip("the package is made from the Release tree, not a sanitizer build")
    out = tmp_path_factory.mktemp("package")
    done = subprocess.run(["cpack", "-G", "DEB", "--config", str(build / "CPackConfig.cmake"),
                           "-B", str(out)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert done.returncode == 0, done.stdout.decode()
    debs = sorted(out.glob("*.deb"))
    assert len(debs) == 1, debs
    tree = out / "tree"
    subprocess.run(["dpkg-deb", "-x", str(debs[0]), str(tree)], check=True)
    return debs[0], tree


def control_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], stdout=subprocess.PIPE,
                          check=True).stdout.decode().strip()


def test_file_name_and_version_come_from_the_project(package):
    deb, _ = package
    version = project_version(bin_dir())
    architecture = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE,
                                  check=True).stdout.decode().strip()
    assert deb.name == "vorlen_%s_%s.deb" % (version, architecture)
    assert control_field(deb, "Package") == "vorlen"
    assert control_field(deb, "Version") == version
    assert control_field(deb, "Architecture") == architecture


def test_depends_on_the_libraries_the_programs_link(package):
    # dpkg-shlibdeps writes each library package with the lowest version
    # that has the symbols used.
    deb, _ = package
    depends = dict(re.fullmatch(r"(\S+) \(>= (\S+)\)", entry.strip()).groups()
                   for entry in control_field(deb, "Depends").split(","))
    assert {"libc6", "libstdc++6", "libcurl4", "libarchive13", "zlib1g"} <= set(depends), depends
    assert any(name.startswith("libicu") for name in depends), depends


def test_description_is_a_summary_and_a_wrapped_paragraph(package):
    deb, _ = package
    summary, *paragraph = control_field(deb, "Description").splitlines()
    assert summary and len(summary) < 80
    assert paragraph and all(len(line) <= 80 for line in paragraph), paragraph


def test_holds_programs_pages_and_completions_where_debian_looks(package):
    _, tree = package
    files = {str(path.relative_to(tree)) for path in tree.rglob("*") if not path.is_dir()}
    assert files == set(CONTENTS)
    for relative, source in CONTENTS.items():
        path = tree / relative
        if source is None:
            continue
        data = path.read_bytes()
        if relative.endswith(".gz"):
            data = gzip.decompress(data)
        assert data == (REPO / source).read_bytes(), relative
    for program in ("vorlen-cli", "vorlen-client"):
        assert os.access(tree / "usr/bin" / program, os.X_OK)


def test_programs_are_stripped(package):
    _, tree = package
    for program in ("vorlen-cli", "vorlen-client"):
        sections = subprocess.run(["readelf", "-S", "-W", str(tree / "usr/bin" / program)],
                                  stdout=subprocess.PIPE, check=True).stdout.decode()
        assert " .symtab " not in sections and ".debug_" not in sections, program


def test_compressed_files_carry_no_name_or_time(package):
    # gzip -9n: no stored file name (FLG 0), time 0, "best compression" in XFL;
    # so two builds of the same text give the same bytes.
    _, tree = package
    for relative in CONTENTS:
        if relative.endswith(".gz"):
            header = (tree / relative).read_bytes()[:10]
            assert header[:4] == b"\x1f\x8b\x08\x00", relative
            assert header[4:8] == b"\0\0\0\0", relative
            assert header[8] == 2, relative


def test_changelog_names_the_version(package):
    _, tree = package
    text = gzip.decompress((tree / "usr/share/doc/vorlen/changelog.gz").read_bytes()).decode()
    assert text.startswith("vorlen (%s) " % project_version(bin_dir())), text
