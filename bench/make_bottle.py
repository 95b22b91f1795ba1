#!/usr/bin/python3
"""Builds a Wine-prefix-like bottle of about 1 GB for the install benchmark.

  make_bottle.py OUT_DIR [--scale S]

Writes OUT_DIR/Bench-Game: a bottle.yml as Bottles writes it, thousands of
small DLL-like files (random code mixed with repetitive padding, tables and
strings) under drive_c/windows, registry files, large game assets (half
incompressible, half compressible), the dosdevices links (c: -> ../drive_c,
z: -> /), a few relative symbolic links and some hard links. The content is
made from a fixed seed, so every run builds the same tree. --scale shrinks
or grows every file count and size (1.0 gives about 1 GB).
Standard library only.
"""

import argparse
import os
import random

MIB = 1024 * 1024
BOTTLE_YML = """\
Arch: win64
Creation_Date: '2024-03-01 12:00:00.000000'
Custom_Path: false
DLL_Overrides: {}
DXVK: dxvk-2.3
Environment: Gaming
Environment_Variables: {}
External_Programs: {}
Installed_Dependencies:
- vcredist2019
- d3dx9
LatencyFleX: latencyflex-v0.1.1
Name: Bench Game
NVAPI: dxvk-nvapi-v0.7.0
Parameters:
  dxvk: true
  dxvk_nvapi: false
  fsr: false
  gamemode: false
  mangohud: false
  sync: fsync
  vkd3d: true
Path: Bench-Game
Runner: soda-9.0-1
Versioning: false
VKD3D: vkd3d-proton-2.11
Windows: win10
"""
IMPORTS = (b"KERNEL32.dll\0GetProcAddress\0LoadLibraryW\0HeapAlloc\0HeapFree\0"
           b"CreateFileW\0ReadFile\0WriteFile\0CloseHandle\0ntdll.dll\0RtlInitUnicodeString\0")


class Maker:
    def __init__(self, root, scale):
        self.root = root
        self.scale = scale
        self.rng = random.Random(20240301)
        self.bytes_written = 0
        self.files = 0

    def random_bytes(self, n):
        pieces = []
        while n > 0:
            take = min(n, MIB)
            pieces.append(self.rng.randbytes(take))
            n -= take
        return b"".join(pieces)

    def dll_bytes(self, size):
        """A PE-like blob: about half random code, half padding and tables."""
        out = bytearray(b"MZ\x90\x00" + b"\x00" * 60 + b"This program cannot be run in DOS mode.\r\n")
        while len(out) < size:
            kind = self.rng.random()
            length = self.rng.randint(256, 8192)
            if kind < 0.5:
                out += self.random_bytes(length)
            elif kind < 0.7:
                out += b"\x00" * length
            elif kind < 0.85:
                word = self.random_bytes(self.rng.randint(4, 32))
                out += word * (length // len(word))
            else:
                out += IMPORTS * (length // len(IMPORTS) + 1)
        return bytes(out[:size])

    def text_bytes(self, size, stem):
        line_no = 0
        lines = []
        total = 0
        while total < size:
            line = (f'[Software\\\\Wine\\\\{stem}\\\\Key{line_no % 997}] {1700000000 + line_no}\n'
                    f'"Value{line_no % 31}"=dword:{self.rng.getrandbits(32):08x}\n'
                    f'"Path"="C:\\\\windows\\\\system32\\\\{stem}{line_no % 53}.dll"\n\n')
            lines.append(line)
            total += len(line)
            line_no += 1
        return "".join(lines).encode()[:size]

    def write(self, rel, data, mode=0o644):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        self.bytes_written += len(data)
        self.files += 1
        return path

    def write_large(self, rel, size, compressible):
        """A large asset written in pieces, so memory stays small."""
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        # Compressible assets repeat a 1 MiB pattern of structured records
        # with some noise, like level or mesh data.
        records = b"".join(
            b"VERT" + self.rng.randbytes(4) + bytes(range(24)) for _ in range(MIB // 32))
        with open(path, "wb") as f:
            left = size
            while left > 0:
                take = min(left, MIB)
                f.write(self.random_bytes(take) if not compressible else records[:take])
                left -= take
        self.bytes_written += size
        self.files += 1

    def n(self, count):
        return max(1, int(count * self.scale))

    def size(self, nbytes):
        return max(1024, int(nbytes * self.scale))


def build(out_dir, scale):
    root = os.path.join(out_dir, "Bench-Game")
    m = Maker(root, scale)
    m.write("bottle.yml", BOTTLE_YML.encode())
    for reg in ("system.reg", "user.reg", "userdef.reg"):
        m.write(reg, m.text_bytes(m.size(4 * MIB), reg.split(".")[0]))
    m.write(".update-timestamp", b"1709290800\n")

    system32 = []
    for i in range(m.n(2600)):
        size = int(min(2 * MIB, m.rng.lognormvariate(10.8, 1.1)))
        rel = f"drive_c/windows/system32/{'wine' if i % 7 == 0 else 'lib'}{i:04d}.dll"
        m.write(rel, m.dll_bytes(max(2048, size)))
        system32.append(rel)
    for i in range(m.n(1100)):
        size = int(min(2 * MIB, m.rng.lognormvariate(10.5, 1.0)))
        m.write(f"drive_c/windows/syswow64/lib{i:04d}.dll", m.dll_bytes(max(2048, size)))
    for i in range(m.n(300)):
        m.write(f"drive_c/windows/inf/setup{i:03d}.inf", m.text_bytes(m.rng.randint(512, 16384), "inf"))
    for name in ("notepad.exe", "regedit.exe", "winecfg.exe", "explorer.exe"):
        m.write(f"drive_c/windows/{name}", m.dll_bytes(m.rng.randint(64 * 1024, 512 * 1024)), 0o755)
    # Wine keeps some identical builtin DLLs in both system directories.
    for i, rel in enumerate(system32[:m.n(150)]):
        link = os.path.join(root, f"drive_c/windows/syswow64/shared{i:03d}.dll")
        os.link(os.path.join(root, rel), link)

    game = "drive_c/Program Files/Game"
    m.write(f"{game}/bin/game.exe", m.dll_bytes(m.size(24 * MIB)), 0o755)
    for i in range(m.n(40)):
        m.write(f"{game}/bin/module{i:02d}.dll", m.dll_bytes(m.rng.randint(128 * 1024, 2 * MIB)))
    for i in range(m.n(4)):
        m.write_large(f"{game}/data/pak{i:02d}.pak", m.size(96 * MIB), compressible=False)
    for i in range(m.n(2)):
        m.write_large(f"{game}/data/levels{i:02d}.dat", m.size(64 * MIB), compressible=True)
    for i in range(m.n(480)):
        size = m.rng.randint(16 * 1024, MIB)
        data = m.random_bytes(size) if i % 2 else m.dll_bytes(size)
        m.write(f"{game}/data/textures/t{i:04d}.dds", data)
    for i in range(m.n(200)):
        m.write(f"{game}/data/config/c{i:03d}.ini", m.text_bytes(m.rng.randint(256, 4096), "cfg"))

    users = "drive_c/users"
    for user in ("steamuser", "Public"):
        for sub in ("AppData/Roaming", "AppData/Local", "Documents", "Desktop"):
            os.makedirs(os.path.join(root, users, user, sub), exist_ok=True)
    for i in range(m.n(60)):
        m.write(f"{users}/steamuser/AppData/Local/Game/save{i:02d}.sav", m.random_bytes(m.rng.randint(2048, 65536)))

    symlinks = {
        "dosdevices/c:": "../drive_c",
        "dosdevices/z:": "/",
        f"{game}/current": "data",
        f"{game}/Game.exe": "bin/game.exe",
        f"{users}/steamuser/My Documents": "Documents",
        f"{users}/Public/Shared Saves": "../steamuser/AppData/Local/Game",
    }
    for rel, target in symlinks.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)
    return m


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    m = build(args.out_dir, args.scale)
    print(f"{m.files} files, {m.bytes_written / MIB:.0f} MiB")


if __name__ == "__main__":
    main()
