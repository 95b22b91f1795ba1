#!/usr/bin/python3
"""Builds a bench bottle: a Bottles bottle directory made from a fixed seed.

  make_bottle.py OUT_DIR [--profile half-random|prefix|small|game-heavy|game-files] [--scale S]

Writes one bottle directory below OUT_DIR (a Bottles data directory of one
bottle) and prints its name, file count and size. Every profile starts from
a fixed seed and gives every entry the same modification time, so each run
builds the same tree and GNU tar packs it into the same bytes. --scale
shrinks or grows every file count and size (1.0 gives the sizes below).

half-random (the default, Bench-Game, about 1.1 GB): a Wine prefix holding
  a game: thousands of DLL-like files (half random code, half padding,
  tables and strings), registry files, large game assets (half
  incompressible, half compressible), the dosdevices links (c: ->
  ../drive_c, z: -> /), a few relative symbolic links and some hard links.
prefix (Work-Apps, about 1 GB): a Wine prefix of system and application
  libraries only, which gzip -9 shrinks about 2.5 to 1 like a real one:
  some 7,000 PE-like binaries (headers, code made of common instruction
  patterns, import and string tables, resources, relocations, section
  padding), fonts, locale tables, manifests, registry text of a few MB,
  the dosdevices links and hard links between winsxs and system32.
small (Small-Files): 100,000 files of a few bytes to a few KB in a tree
  of script packages, caches and settings, as an application that ships
  many small sources leaves them; its archive is about 1.8 MB.
game-heavy (Media-Game, about 1 GB): a prefix holding a game whose bytes
  are 70% already compressed media (movies, sound banks, .pak archives,
  compressed textures: random bytes behind short headers) and 30% the
  prefix profile's kind of binaries and text (system libraries, the game's
  programs, level data, registry), which gzip -9 shrinks about 2.2 to 1.
game-files (Game-Files, about 16 GiB): a small prefix (126 MiB of
  libraries, the game's programs and registry) beside a game of four 4 GiB
  archives of random bytes, which no compressor shrinks. Above scale 1
  only the four archives grow.

Above scale 1, prefix and small grow by holding more files (prefix: more
libraries; small: more packages), never by larger single files.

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
    def __init__(self, root, scale, seed):
        self.root = root
        self.scale = scale
        self.rng = random.Random(seed)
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

    def size_upto(self, nbytes):
        """A size that shrinks with scales below 1 but never grows: above 1 a
        bigger bottle holds more files, not larger ones."""
        return max(1024, int(nbytes * min(self.scale, 1.0)))

    def n_upto(self, count):
        """A count that shrinks with scales below 1 but never grows."""
        return max(1, int(count * min(self.scale, 1.0)))


def build_half_random(root, scale):
    m = Maker(root, scale, 20240301)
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



# Common x86-64 instruction encodings (prologues, moves, calls, tests,
# jumps, padding): library code is mostly these, with addresses and
# immediates in between.
INSTRUCTIONS = [bytes.fromhex(h) for h in """
    55 4889e5 5d c3 cc 90 4883ec28 4883c428 488b45f8 488945f8 8b45fc 8945fc 31c0
    4531c0 e8 ff15 0f1f4000 0f1f440000 488d0d 488d15 4889c1 4889c2 4889d9 4c89e1
    4c89f2 85c0 7405 7505 eb0e 0f84 0f85 41574156 41554154 5756 5553 5b5e5f
    415c415d415e415f 4883c408 c20800 8b4c2404 894c2404 48 49 4c 89 8b 8d 83 0f
    b8 ba b9 e9 74 75 eb""".split()]
API_NAMES = """CreateFileW ReadFile WriteFile CloseHandle GetLastError SetLastError
    HeapAlloc HeapFree HeapReAlloc GetProcessHeap VirtualAlloc VirtualFree
    LoadLibraryW LoadLibraryExW GetProcAddress FreeLibrary GetModuleHandleW
    GetModuleFileNameW RegOpenKeyExW RegQueryValueExW RegSetValueExW RegCloseKey
    RegCreateKeyExW RegDeleteKeyW EnterCriticalSection LeaveCriticalSection
    InitializeCriticalSection DeleteCriticalSection WaitForSingleObject
    CreateEventW SetEvent ResetEvent CreateThread ExitThread GetCurrentThreadId
    GetCurrentProcessId TlsAlloc TlsGetValue TlsSetValue MultiByteToWideChar
    WideCharToMultiByte lstrlenW lstrcpyW lstrcmpiW CompareStringW
    GetSystemTimeAsFileTime QueryPerformanceCounter GetTickCount Sleep
    RtlInitUnicodeString RtlAllocateHeap RtlFreeHeap NtCreateFile NtClose
    NtQueryInformationProcess LdrGetProcedureAddress DispatchMessageW
    TranslateMessage GetMessageW PeekMessageW PostMessageW SendMessageW
    CreateWindowExW DestroyWindow ShowWindow UpdateWindow DefWindowProcW
    RegisterClassExW LoadCursorW LoadIconW GetDC ReleaseDC BitBlt SelectObject
    DeleteObject CreateCompatibleDC CreateFontIndirectW TextOutW SetTextColor
    CoInitialize CoUninitialize CoCreateInstance CoTaskMemAlloc CoTaskMemFree
    SysAllocString SysFreeString VariantInit VariantClear""".split()
MODULES = ("KERNEL32.dll ntdll.dll USER32.dll GDI32.dll ADVAPI32.dll ole32.dll "
           "OLEAUT32.dll msvcrt.dll ucrtbase.dll SHELL32.dll shlwapi.dll comctl32.dll").split()
WORDS = """the of file cannot be opened invalid parameter access denied out of memory
    operation completed successfully system error device not ready path not found
    buffer too small handle class window registry key value data name version
    driver service network share printer font display audio input output
    initialize failed unknown format unsupported request timeout retry abort""".split()

LOW_FOUR_BITS = bytes(b & 0x0F for b in range(256))


class PrefixMaker(Maker):
    """Makes library-like binaries and text much as Wine installs them."""

    def __init__(self, root, scale, seed):
        super().__init__(root, scale, seed)
        # Pools made once; each binary is cut from them in pieces of a few
        # KiB. They are far larger than gzip's 32 KiB window, so a file
        # compresses like its material, not like a copy of its neighbour.
        self.code = self.make_code(8 * MIB)
        self.strings = self.make_strings(2 * MIB)

    def make_code(self, size):
        weights = [1.0 / (i + 1) ** 0.8 for i in range(len(INSTRUCTIONS))]
        weights.append(sum(weights) * 0.04)  # an address or an immediate
        count = size // 3
        picks = self.rng.choices(range(len(weights)), weights=weights, k=count)
        noise = self.rng.randbytes(4 * count)
        parts = [INSTRUCTIONS[p] if p < len(INSTRUCTIONS) else noise[4 * i:4 * i + 4]
                 for i, p in enumerate(picks)]
        return b"".join(parts)[:size]

    def make_strings(self, size):
        parts = []
        total = 0
        while total < size:
            if self.rng.random() < 0.5:
                text = " ".join(self.rng.choices(WORDS, k=self.rng.randint(3, 9))).capitalize() + "."
            else:
                text = self.rng.choice(API_NAMES) + self.rng.choice(("", "A", "W", "Ex", "ExW"))
            piece = text.encode() + b"\0"
            if self.rng.random() < 0.3:  # resources keep their texts in UTF-16
                piece = text.encode("utf-16-le") + b"\0\0"
            parts.append(piece)
            total += len(piece)
        return b"".join(parts)

    def cut(self, pool, size):
        out = []
        while size > 0:
            take = min(size, self.rng.randint(512, 8192))
            start = self.rng.randrange(len(pool) - take)
            out.append(pool[start:start + take])
            size -= take
        return b"".join(out)

    def section(self, data):
        """Pads a section to the 512-byte file alignment of PE images."""
        return data + b"\0" * (-len(data) % 512)

    def pe_bytes(self, size):
        """A PE-like image: headers, .text, .rdata, .data, .rsrc, .reloc."""
        header = bytearray(b"MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff" + b"\0" * 50)
        header += b"\x80\0\0\0" + b"\x0e\x1f\xba\x0e\x00\xb4\x09\xcd\x21\xb8\x01\x4c\xcd\x21"
        header += b"This program cannot be run in DOS mode.\r\r\n$" + b"\0" * 7
        header += b"PE\0\0\x64\x86\x06\x00" + self.rng.randbytes(4) + b"\0" * 8 + b"\xf0\x00\x22\x20"
        header += self.rng.randbytes(24) + b"\0" * 64
        for name in (b".text", b".rdata", b".data", b".pdata", b".rsrc", b".reloc"):
            header += name.ljust(8, b"\0") + self.rng.randbytes(16) + b"\0" * 12 + b"\x20\0\0\x60"
        out = bytearray(self.section(bytes(header)))
        body = max(0, size - len(out))
        code = int(body * 0.55)
        rdata = int(body * 0.20)
        data = int(body * 0.08)
        pdata = int(body * 0.04)
        rsrc = int(body * 0.07)
        out += self.section(self.cut(self.code, code) + b"\xcc" * self.rng.randint(0, 64))
        out += self.section(self.import_table(rdata // 3) + self.cut(self.strings, rdata - rdata // 3))
        out += self.section(self.data_section(data))
        out += self.section(self.unwind_table(pdata))
        out += self.section(self.cut(self.strings, rsrc))
        out += self.section(self.relocations(max(0, size - len(out))))
        return bytes(out[:max(size, 1024)])

    def import_table(self, size):
        """Thunks of rising addresses, then the names they bind to."""
        out = bytearray()
        rva = self.rng.randrange(0x10000, 0x80000, 8)
        while len(out) < size:
            module = self.rng.choice(MODULES)
            for _ in range(self.rng.randint(4, 24)):
                out += rva.to_bytes(8, "little")
                rva += self.rng.randrange(8, 64, 2)
            out += b"\0" * 8
            out += module.encode() + b"\0"
            for name in self.rng.sample(API_NAMES, 8):
                out += self.rng.randbytes(2) + name.encode() + b"\0" * (2 - len(name) % 2)
        return bytes(out[:size])

    def data_section(self, size):
        """Mostly zero-initialised globals with a few pointers and counters."""
        out = bytearray(size)
        for _ in range(size // 64):
            at = self.rng.randrange(0, max(1, size - 8), 8)
            out[at:at + 8] = (0x180000000 + self.rng.randrange(0x100000)).to_bytes(8, "little")
        return bytes(out)

    def unwind_table(self, size):
        """Function ranges: triples of rising 32-bit addresses."""
        out = bytearray()
        at = 0x1000
        while len(out) < size:
            end = at + self.rng.randrange(16, 2048)
            out += at.to_bytes(4, "little") + end.to_bytes(4, "little")
            out += (0x60000 + at // 64).to_bytes(4, "little")
            at = end + self.rng.randrange(0, 16)
        return bytes(out[:size])

    def relocations(self, size):
        """Base relocation blocks: a page address, a count, 12-bit offsets."""
        out = bytearray()
        page = 0x1000
        while len(out) < size:
            offsets = sorted(self.rng.sample(range(0, 4096, 8), 64))
            out += page.to_bytes(4, "little") + (8 + 2 * len(offsets)).to_bytes(4, "little")
            for offset in offsets:
                out += (0xA000 | offset).to_bytes(2, "little")
            page += 0x1000
        return bytes(out[:size])

    def font_bytes(self, size):
        """Glyph outlines: tables of small, irregular coordinates."""
        out = bytearray(b"\0\1\0\0\0\x12\1\0\0\4\0\x20" + b"\0" * 244)
        out += self.random_bytes(size // 6)
        out += self.random_bytes(size - len(out)).translate(LOW_FOUR_BITS)
        return bytes(out[:size])

    def nls_bytes(self, size):
        """A code page table: runs of the default character between mapped ranges."""
        out = bytearray()
        while len(out) < size:
            out += b"\x3f\x00" * self.rng.randint(16, 512)
            start = self.rng.randrange(0x10000)
            out += b"".join(((start + i) & 0xFFFF).to_bytes(2, "little") for i in range(self.rng.randint(16, 256)))
        return bytes(out[:size])

    def registry(self, size, root_key):
        """Wine's registry text: sections of keys with a time and their values."""
        lines = [f"WINE REGISTRY Version 2\n;; All keys relative to {root_key}\n\n#arch=win64\n"]
        number = 0
        total = len(lines[0])
        while total < size:
            path = "\\\\".join(self.rng.choices(
                ("Software", "Microsoft", "Windows", "CurrentVersion", "Classes", "Wine", "Fonts",
                 "Explorer", "Shell Folders", "Interface", "TypeLib", "CLSID", "Control",
                 "Session Manager", "Environment", "Direct3D", "DirectSound", "Internet Settings"),
                k=self.rng.randint(2, 6)))
            key = [f"\n[{path}\\\\{{{self.rng.getrandbits(128):032X}}}] {1700000000 + number * 7}\n"
                   f"#time=1da{self.rng.getrandbits(48):012x}\n"]
            for _ in range(self.rng.randint(1, 6)):
                kind = self.rng.random()
                value = self.rng.choice(API_NAMES)
                if kind < 0.4:
                    key.append(f'"{value}"=dword:{self.rng.getrandbits(12):08x}\n')
                elif kind < 0.8:
                    key.append(f'"{value}"="C:\\\\windows\\\\system32\\\\{self.rng.choice(MODULES).lower()}"\n')
                else:
                    data = ",".join(f"{b:02x}" for b in self.rng.randbytes(self.rng.randint(4, 40)))
                    key.append(f'"{value}"=hex:{data}\n')
            lines += key
            total += sum(len(line) for line in key)
            number += 1
        return "".join(lines).encode()[:size]


def lognormal_size(m, mu, sigma, cap):
    """A file size around e**mu bytes, as library sizes spread, from 1 KiB to cap."""
    return max(1024, int(min(cap, m.rng.lognormvariate(mu, sigma))))


def build_prefix(root, scale):
    m = PrefixMaker(root, scale, 20240417)
    yml = BOTTLE_YML.replace("Name: Bench Game", "Name: Work Apps").replace("Path: Bench-Game", "Path: Work-Apps")
    m.write("bottle.yml", yml.replace("Environment: Gaming", "Environment: Application").encode())
    # One registry per prefix: a bigger prefix has more libraries, not a
    # registry of a hundred megabytes.
    m.write("system.reg", m.registry(m.size_upto(6 * MIB), "\\\\Machine"))
    m.write("user.reg", m.registry(m.size_upto(3 * MIB), "\\\\User\\\\S-1-5-21-0-0-0-1000"))
    m.write("userdef.reg", m.registry(m.size_upto(MIB // 2), "\\\\User\\\\.Default"))
    m.write(".update-timestamp", b"1713340800\n")

    system32 = []
    for i in range(m.n(3000)):
        rel = f"drive_c/windows/system32/{m.rng.choice(('', 'api-ms-', 'msv', 'd3d', 'win'))}lib{i:04d}.dll"
        m.write(rel, m.pe_bytes(lognormal_size(m, 11.2, 1.2, 24 * MIB)))
        system32.append(rel)
    for i in range(m.n(150)):
        m.write(f"drive_c/windows/system32/tool{i:03d}.exe", m.pe_bytes(lognormal_size(m, 11.0, 1.0, 4 * MIB)), 0o755)
    for i in range(m.n(120)):
        m.write(f"drive_c/windows/system32/drivers/drv{i:03d}.sys", m.pe_bytes(lognormal_size(m, 10.5, 0.8, MIB)))
    for i in range(m.n(2200)):
        m.write(f"drive_c/windows/syswow64/lib{i:04d}.dll", m.pe_bytes(lognormal_size(m, 11.0, 1.2, 16 * MIB)))
    for i in range(m.n(40)):
        m.write(f"drive_c/windows/system32/c_{1250 + i}.nls", m.nls_bytes(m.rng.randint(64 * 1024, 200 * 1024)))
    for i in range(m.n(60)):
        m.write(f"drive_c/windows/Fonts/font{i:02d}.ttf", m.font_bytes(lognormal_size(m, 12.0, 0.8, 8 * MIB)))
    for name in ("notepad.exe", "regedit.exe", "winhlp32.exe", "explorer.exe", "hh.exe"):
        m.write(f"drive_c/windows/{name}", m.pe_bytes(m.rng.randint(64 * 1024, 512 * 1024)), 0o755)

    net = "drive_c/windows/Microsoft.NET/Framework64/v4.0.30319"
    for i in range(m.n(800)):
        m.write(f"{net}/System.Assembly{i:03d}.dll", m.pe_bytes(lognormal_size(m, 11.5, 1.0, 8 * MIB)))
    for i in range(m.n(120)):
        m.write(f"{net}/Config/setting{i:03d}.config", m.registry(m.rng.randint(1024, 32 * 1024), "config"))
    apps = ("Program Files/Common Files/System", "Program Files (x86)/Launcher",
            "Program Files/Office Tools", "Program Files (x86)/Microsoft/Edge/Application")
    for app_no, app in enumerate(apps):
        for i in range(m.n(180)):
            ext = "exe" if i % 10 == 0 else "dll"
            m.write(f"drive_c/{app}/part{app_no}{i:03d}.{ext}",
                    m.pe_bytes(lognormal_size(m, 11.0, 1.1, 16 * MIB)), 0o755 if ext == "exe" else 0o644)
        for i in range(m.n(40)):
            m.write(f"drive_c/{app}/locales/l{i:02d}.pak", m.cut(m.strings, m.rng.randint(8 * 1024, 256 * 1024)))

    # Windows keeps each system library in its component store too, as a
    # hard link to the same file.
    for i, rel in enumerate(system32[:m.n(200)]):
        component = f"drive_c/windows/winsxs/amd64_component{i:03d}_31bf3856ad364e35_10.0.0.1_none"
        os.makedirs(os.path.join(root, component), exist_ok=True)
        os.link(os.path.join(root, rel), os.path.join(root, component, os.path.basename(rel)))
        m.write(f"drive_c/windows/winsxs/manifests/component{i:03d}.manifest",
                m.registry(m.rng.randint(512, 4096), "manifest"))

    users = "drive_c/users"
    for user in ("steamuser", "Public"):
        for sub in ("AppData/Roaming", "AppData/Local/Temp", "Documents", "Desktop", "Downloads"):
            os.makedirs(os.path.join(root, users, user, sub), exist_ok=True)
    for i in range(m.n(40)):
        m.write(f"{users}/steamuser/AppData/Roaming/Office Tools/recent{i:02d}.xml",
                m.registry(m.rng.randint(512, 8192), "recent"))

    symlinks = {
        "dosdevices/c:": "../drive_c",
        "dosdevices/z:": "/",
        f"{users}/steamuser/My Documents": "Documents",
        "drive_c/windows/system32/wineboot.exe": "tool000.exe",
    }
    for rel, target in symlinks.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)
    return m


SCRIPT_LINES = [
    "'use strict';", "const path = require('path');", "const fs = require('fs');",
    "module.exports = function (options) {", "  if (!options) options = {};", "  return options;",
    "};", "export default {};", "import { resolve } from './util.js';", "// eslint-disable-next-line",
    "function noop() {}", "  for (let i = 0; i < list.length; i++) {", "    result.push(list[i]);", "  }",
    "  throw new TypeError('expected a string');", "exports.__esModule = true;",
]
FILE_STEMS = ("index", "util", "parse", "types", "errors", "stream", "constants", "helpers")
PACKAGE_WORDS = ("core util parse stream buffer path glob minimatch semver debug color chalk "
                 "yaml json http proxy agent tar zlib cache lru queue event emitter promise async "
                 "retry signal string array object date time locale format").split()


def build_small(root, scale):
    """100,000 small files: script packages with their metadata."""
    m = Maker(root, scale, 20240529)
    yml = BOTTLE_YML.replace("Name: Bench Game", "Name: Small Files").replace("Path: Bench-Game", "Path: Small-Files")
    m.write("bottle.yml", yml.replace("Environment: Gaming", "Environment: Application").encode())
    app = "drive_c/Program Files/Editor/resources/app"
    total = m.n(100_000)
    # Sixteen kinds of module, from a stub of a few bytes to a few KiB of
    # code; most files are copies of the short ones, as in real packages.
    kinds = []
    for k in range(16):
        size = int(4 * 2 ** (k * 10 / 15))
        lines = m.rng.choices(SCRIPT_LINES, k=size // 8 + 1)
        kinds.append(("\n".join(lines) + "\n").encode()[:size])
    weights = [1 / (k + 1) ** 3 for k in range(len(kinds))]
    made = 0
    package = 0
    while made < total:
        name = "-".join(m.rng.sample(PACKAGE_WORDS, m.rng.randint(1, 2)))
        pkg = f"{app}/node_modules/{name}{package}"
        m.write(f"{pkg}/package.json",
                f'{{\n  "name": "{name}",\n  "version": "1.{package % 20}.{package % 7}",\n'
                f'  "main": "index.js",\n  "license": "MIT"\n}}\n'.encode())
        m.write(f"{pkg}/LICENSE", b"MIT License\n\nPermission is hereby granted, free of charge.\n")
        made += 2
        for sub in m.rng.sample(("lib", "dist", "src", "types", "test", "locale"), m.rng.randint(1, 4)):
            for i in range(m.rng.randint(1, 40)):
                if made >= total:
                    break
                text = m.rng.choices(kinds, weights)[0]
                m.write(f"{pkg}/{sub}/{FILE_STEMS[i % len(FILE_STEMS)]}{i // len(FILE_STEMS) or ''}.js", text)
                made += 1
        package += 1
    users = "drive_c/users/steamuser"
    os.makedirs(os.path.join(root, users, "Documents"), exist_ok=True)
    symlinks = {"dosdevices/c:": "../drive_c", "dosdevices/z:": "/"}
    for rel, target in symlinks.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)
    return m


def write_media(m, rel, size, magic, index_names=0):
    """Already compressed media: a short header, then bytes that no
    compressor can shrink (entropy-coded video, sound, packed assets),
    written in pieces; an archive of assets ends with its index of names."""
    path = os.path.join(m.root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    index = b"".join(f"assets/{m.rng.choice(WORDS)}/{i:05d}.{m.rng.choice(('dds', 'ogg', 'mesh', 'anim'))}"
                     .encode() + b"\0" + m.rng.randbytes(12) for i in range(index_names))
    header = magic + size.to_bytes(8, "little") + b"\0" * 52
    with open(path, "wb") as f:
        f.write(header)
        left = size - len(header) - len(index)
        while left > 0:
            take = min(left, MIB)
            f.write(m.rng.randbytes(take))
            left -= take
        f.write(index)
    m.bytes_written += size
    m.files += 1


def build_game_heavy(root, scale):
    """A prefix holding a game whose bytes are 70% already compressed."""
    m = PrefixMaker(root, scale, 20240611)
    yml = BOTTLE_YML.replace("Name: Bench Game", "Name: Media Game").replace("Path: Bench-Game", "Path: Media-Game")
    m.write("bottle.yml", yml.encode())
    m.write("system.reg", m.registry(m.size(6 * MIB), "\\\\Machine"))
    m.write("user.reg", m.registry(m.size(3 * MIB), "\\\\User\\\\S-1-5-21-0-0-0-1000"))
    m.write("userdef.reg", m.registry(m.size(MIB // 2), "\\\\User\\\\.Default"))
    m.write(".update-timestamp", b"1718100000\n")

    # The prefix: about 30% of the bytes with the game's own programs.
    for i in range(m.n(900)):
        m.write(f"drive_c/windows/system32/lib{i:04d}.dll", m.pe_bytes(lognormal_size(m, 11.2, 1.2, 8 * MIB)))
    for i in range(m.n(500)):
        m.write(f"drive_c/windows/syswow64/lib{i:04d}.dll", m.pe_bytes(lognormal_size(m, 11.0, 1.2, 8 * MIB)))
    game = "drive_c/Program Files/Media Game"
    m.write(f"{game}/bin/game.exe", m.pe_bytes(m.size(40 * MIB)), 0o755)
    for i in range(m.n(30)):
        m.write(f"{game}/bin/module{i:02d}.dll", m.pe_bytes(m.rng.randint(256 * 1024, 2 * MIB)))
    m.write_large(f"{game}/data/levels.dat", m.size(32 * MIB), compressible=True)
    for i in range(m.n(200)):
        m.write(f"{game}/config/c{i:03d}.ini", m.registry(m.rng.randint(256, 4096), "config"))

    # The media: 70% of the bytes.
    for i in range(3):
        write_media(m, f"{game}/movies/intro{i}.bik", m.size(80 * MIB), b"BIKi")
    for i in range(2):
        write_media(m, f"{game}/data/assets{i}.pak", m.size(96 * MIB), b"PAK\x01", index_names=m.n(4000))
    for i in range(m.n(60)):
        write_media(m, f"{game}/sound/bank{i:02d}.bank", m.rng.randint(MIB, 4 * MIB), b"RIFF")
    for i in range(m.n(300)):
        write_media(m, f"{game}/textures/t{i:04d}.ktx2", m.rng.randint(64 * 1024, 832 * 1024), b"\xabKTX")

    users = "drive_c/users"
    for user in ("steamuser", "Public"):
        for sub in ("AppData/Roaming", "AppData/Local", "Documents", "Desktop"):
            os.makedirs(os.path.join(root, users, user, sub), exist_ok=True)
    for i in range(m.n(40)):
        m.write(f"{users}/steamuser/AppData/Local/Media Game/save{i:02d}.sav", m.random_bytes(m.rng.randint(2048, 65536)))
    symlinks = {
        "dosdevices/c:": "../drive_c",
        "dosdevices/z:": "/",
        f"{game}/Game.exe": "bin/game.exe",
        f"{users}/steamuser/My Documents": "Documents",
    }
    for rel, target in symlinks.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)
    return m


def build_game_files(root, scale):
    """A small prefix and a game of four huge archives of random bytes."""
    m = PrefixMaker(root, scale, 20240702)
    yml = BOTTLE_YML.replace("Name: Bench Game", "Name: Game Files").replace("Path: Bench-Game", "Path: Game-Files")
    m.write("bottle.yml", yml.encode())
    # The prefix part stays the same above scale 1 (126 MiB): only
    # the game's archives grow with the scale.
    m.write("system.reg", m.registry(m.size_upto(6 * MIB), "\\\\Machine"))
    m.write("user.reg", m.registry(m.size_upto(3 * MIB), "\\\\User\\\\S-1-5-21-0-0-0-1000"))
    m.write("userdef.reg", m.registry(m.size_upto(MIB // 2), "\\\\User\\\\.Default"))
    m.write(".update-timestamp", b"1719900000\n")
    for i in range(m.n_upto(300)):
        m.write(f"drive_c/windows/system32/lib{i:04d}.dll", m.pe_bytes(lognormal_size(m, 11.2, 1.2, 8 * MIB)))
    for i in range(m.n_upto(200)):
        m.write(f"drive_c/windows/syswow64/lib{i:04d}.dll", m.pe_bytes(lognormal_size(m, 11.0, 1.2, 8 * MIB)))
    game = "drive_c/Program Files/Game Files"
    m.write(f"{game}/Binaries/Win64/Game-Win64-Shipping.exe", m.pe_bytes(m.size_upto(24 * MIB)), 0o755)
    for i in range(m.n_upto(20)):
        m.write(f"{game}/Binaries/Win64/module{i:02d}.dll", m.pe_bytes(m.rng.randint(256 * 1024, 2 * MIB)))
    for i in range(m.n_upto(100)):
        m.write(f"{game}/Config/c{i:03d}.ini", m.registry(m.rng.randint(256, 4096), "config"))

    # The game's content: four archives of 4 GiB at scale 1, already
    # compressed (random bytes behind a header), each ending in its index.
    for i in range(4):
        write_media(m, f"{game}/Content/Paks/pakchunk{i}-Windows.pak", int(4 * 1024 * MIB * scale),
                    b"PAK\x01", index_names=m.n_upto(4000))

    users = "drive_c/users"
    for user in ("steamuser", "Public"):
        for sub in ("AppData/Roaming", "AppData/Local", "Documents", "Desktop"):
            os.makedirs(os.path.join(root, users, user, sub), exist_ok=True)
    for i in range(m.n_upto(20)):
        m.write(f"{users}/steamuser/AppData/Local/Game Files/save{i:02d}.sav", m.random_bytes(m.rng.randint(2048, 65536)))
    symlinks = {
        "dosdevices/c:": "../drive_c",
        "dosdevices/z:": "/",
        f"{users}/steamuser/My Documents": "Documents",
    }
    for rel, target in symlinks.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)
    return m


# Maps every byte to one of 16 letters: data with 4 bits of entropy a byte,
# which deflate codes (about 2 to 1) instead of storing it.
SIXTEEN_LETTERS = bytes(ord("a") + (b & 0x0F) for b in range(256))


def build_one_file(root, scale):
    """A game that is one huge level archive, 2 GiB at scale 1, compressing
    about 2 to 1 (inflating it is real work, not a copy), beside the
    bottle's own few files."""
    m = PrefixMaker(root, scale, 20240703)
    yml = BOTTLE_YML.replace("Name: Bench Game", "Name: One File").replace("Path: Bench-Game", "Path: One-File")
    m.write("bottle.yml", yml.encode())
    m.write("user.reg", m.registry(64 * 1024, "\\User\\S-1-5-21-0-0-0-1000"))
    path = os.path.join(root, "drive_c/Program Files/One File/Content/levels.pak")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    size = int(2 * 1024 * MIB * scale)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            take = min(left, MIB)
            f.write(m.rng.randbytes(take).translate(SIXTEEN_LETTERS))
            left -= take
    m.bytes_written += size
    m.files += 1
    return m


PROFILES = {
    "half-random": ("Bench-Game", build_half_random),
    "prefix": ("Work-Apps", build_prefix),
    "small": ("Small-Files", build_small),
    "game-heavy": ("Media-Game", build_game_heavy),
    "game-files": ("Game-Files", build_game_files),
    "one-file": ("One-File", build_one_file),
}
MTIME = 1709290800  # 2024-03-01 11:00 UTC


def set_times(root):
    """One modification time everywhere, so the archive's bytes repeat too."""
    for directory, subdirs, files in os.walk(root, topdown=False):
        for name in files + subdirs:
            os.utime(os.path.join(directory, name), (MTIME, MTIME), follow_symlinks=False)
    os.utime(root, (MTIME, MTIME))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    parser.add_argument("out_dir")
    parser.add_argument("--profile", choices=PROFILES, default="half-random")
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    directory, build = PROFILES[args.profile]
    root = os.path.join(args.out_dir, directory)
    m = build(root, args.scale)
    set_times(root)
    print(f"{directory}: {m.files} files, {m.bytes_written / MIB:.0f} MiB")


if __name__ == "__main__":
    main()
