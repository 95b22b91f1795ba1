"""A realistic bottle on disk for end-to-end tests.

The same layout as the unit tests' sample bottle: "bottle.yml" as Bottles
writes it, a drive_c tree, the dosdevices links (z: points at "/"), a
relative link, a hard-linked file, an empty directory, a sparse file, a name
beyond ASCII, unusual modes and fixed times.
"""

import os
import random

SAMPLE_MTIME = 1700000000
SAMPLE_EXE_SIZE = 2 * 1048576 + 524288 + 123


def sample_bottle_yml(name, arch, runner, environment, windows):
    """The text of "bottle.yml": sorted top-level keys at column 0, nested
    maps indented by two spaces. A detail given as None is left out."""
    lines = []
    if arch is not None:
        lines.append(f"Arch: {arch}")
    lines += ["Creation_Date: '2024-05-01 10:00:00.000000'", "DXVK: dxvk-2.3"]
    if environment is not None:
        lines.append(f"Environment: {environment}")
    if name is not None:
        lines.append(f"Name: '{name}'")
    lines += ["Parameters:", "  dxvk: true", "  Name: nested-value", "  vkd3d: true", "Path: game"]
    if runner is not None:
        lines.append(f"Runner: {runner}")
    if windows is not None:
        lines.append(f"Windows: {windows}")
    return "\n".join(lines) + "\n"


def sample_noise(size):
    """Deterministic bytes that gzip cannot shrink much."""
    return random.Random(12345).randbytes(size)


def _write(path, content, mode):
    with open(path, "wb") as f:
        f.write(content if isinstance(content, bytes) else content.encode())
    os.chmod(path, mode)


def _mkdir(path, mode):
    os.makedirs(path, exist_ok=True)
    os.chmod(path, mode)


def make_sample_bottle(root, directory, name="Game: Remastered", arch="win64",
                       runner="soda-9.0-1", environment="Gaming", windows="win10",
                       exe_size=SAMPLE_EXE_SIZE):
    """Writes the sample bottle at root/directory and returns its path."""
    bottle = os.path.join(os.fspath(root), directory)
    _mkdir(bottle, 0o750)
    _write(os.path.join(bottle, "bottle.yml"),
           sample_bottle_yml(name, arch, runner, environment, windows), 0o644)
    _write(os.path.join(bottle, "system.reg"),
           "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n", 0o644)
    _write(os.path.join(bottle, "user.reg"),
           "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21\n", 0o600)
    _write(os.path.join(bottle, "userdef.reg"), "WINE REGISTRY Version 2\n", 0o644)

    dosdevices = os.path.join(bottle, "dosdevices")
    _mkdir(dosdevices, 0o755)
    os.symlink("../drive_c", os.path.join(dosdevices, "c:"))
    os.symlink("/", os.path.join(dosdevices, "z:"))

    drive_c = os.path.join(bottle, "drive_c")
    game = os.path.join(drive_c, "Program Files", "Game")
    _mkdir(drive_c, 0o755)
    _mkdir(os.path.join(drive_c, "Program Files"), 0o755)
    _mkdir(game, 0o750)
    _write(os.path.join(game, "game.exe"), sample_noise(exe_size), 0o755)
    _write(os.path.join(game, "data.pak"), b"PAK\x01 shared level data\n", 0o644)
    _mkdir(os.path.join(game, "logs"), 0o755)
    _write(os.path.join(game, "logs", "run.log"), "started\n", 0o644)
    os.symlink("logs/run.log", os.path.join(game, "latest.log"))
    _mkdir(os.path.join(drive_c, "ProgramData"), 0o755)

    user = os.path.join(drive_c, "users", "steamuser")
    _mkdir(os.path.join(drive_c, "users"), 0o755)
    _mkdir(user, 0o755)
    _mkdir(os.path.join(user, "Documents"), 0o755)
    _write(os.path.join(user, "Documents", "Caf\u00e9.txt"), "save slot 1\n", 0o600)
    os.link(os.path.join(game, "data.pak"), os.path.join(user, "Documents", "data.pak.bak"))
    _mkdir(os.path.join(user, "Temp"), 0o755)

    system32 = os.path.join(drive_c, "windows", "system32")
    _mkdir(os.path.join(drive_c, "windows"), 0o755)
    _mkdir(system32, 0o755)
    _write(os.path.join(system32, "kernel32.dll"), b"MZ\x90 not really a DLL\n", 0o644)
    _write(os.path.join(system32, "spool.dat"), b"", 0o644)
    os.truncate(os.path.join(system32, "spool.dat"), 65536)

    # Children first, so setting a child's time cannot touch its parent's.
    entries = [bottle]
    for parent, dirs, files in os.walk(bottle):
        entries += [os.path.join(parent, n) for n in dirs + files]
    for path in reversed(entries):
        os.utime(path, (SAMPLE_MTIME, SAMPLE_MTIME), follow_symlinks=False)
    return bottle
