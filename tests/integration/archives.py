"""gzip-compressed tar archives for end-to-end tests, built in memory.

`pack_directory` packs a tree from disk the way a backup holds it (links,
modes, times and hard links as they are). `tar_gz` writes members exactly
as listed, so an archive can hold what no honest packer writes: names that
climb out, absolute names, members below a link, links to system files,
FIFOs.

    content = tar_gz([directory("bottle"), regular("bottle/bottle.yml", "Name: x\\n"),
                      symlink("bottle/out", "/"), regular("bottle/out/evil")])
"""

import gzip
import io
import tarfile

MTIME = 1700000000


def _info(name, kind, mode, mtime):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = mtime
    return info


def directory(name, mode=0o755, mtime=MTIME):
    return _info(name, tarfile.DIRTYPE, mode, mtime), None


def regular(name, content=b"", mode=0o644, mtime=MTIME):
    data = content.encode("utf-8") if isinstance(content, str) else content
    info = _info(name, tarfile.REGTYPE, mode, mtime)
    info.size = len(data)
    return info, data


def symlink(name, target, mtime=MTIME):
    info = _info(name, tarfile.SYMTYPE, 0o777, mtime)
    info.linkname = target
    return info, None


def hardlink(name, target, mtime=MTIME):
    info = _info(name, tarfile.LNKTYPE, 0o644, mtime)
    info.linkname = target
    return info, None


def fifo(name, mode=0o644, mtime=MTIME):
    return _info(name, tarfile.FIFOTYPE, mode, mtime), None


def bottle(name="bottle", yml="Name: 'Game'\nArch: win64\n"):
    """The members of a minimal bottle directory `name` with "bottle.yml"."""
    return [directory(name), regular(name + "/bottle.yml", yml)]


def tar_bytes(members, compress=True):
    """The archive holding `members` ((TarInfo, data or None) pairs) in order."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz" if compress else "w",
                      format=tarfile.PAX_FORMAT) as archive:
        for info, data in members:
            archive.addfile(info, io.BytesIO(data) if data is not None else None)
    return buffer.getvalue()


def tar_gz(members):
    return tar_bytes(members, compress=True)


def pack_directory(path, arcname):
    """`path` and everything below it as a tar.gz whose top-level directory
    is `arcname`; links are stored as links, hard links once."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.PAX_FORMAT) as archive:
        archive.add(str(path), arcname=arcname, recursive=True)
    return buffer.getvalue()


# ---- Members written byte by byte, for what tarfile will not write ----------

def _octal(value, width):
    return b"%0*o\0" % (width - 1, value)


def _padded(data):
    return data + b"\0" * (-len(data) % 512)


def raw_header(name, kind, size=0, link="", mode=0o644):
    """One ustar header block; `kind` is the type flag as one byte."""
    block = bytearray(512)

    def put(at, field):
        block[at:at + len(field)] = field

    put(0, name.encode())
    put(100, _octal(mode, 8))
    put(108, _octal(0, 8))
    put(116, _octal(0, 8))
    put(124, _octal(size, 12))
    put(136, _octal(MTIME, 12))
    put(148, b" " * 8)
    put(156, kind)
    put(157, link.encode())
    put(257, b"ustar\x0000")
    put(148, b"%06o\0 " % sum(block))
    return bytes(block)


def raw_pax(records):
    """A pax extended header carrying `records` for the member after it."""
    body = b""
    for key, value in records:
        rest = b" %s=%s\n" % (key.encode(), str(value).encode())
        length = len(rest) + 1
        while len(str(length)) + len(rest) != length:
            length += 1
        body += str(length).encode() + rest
    return raw_header("PaxHeader/member", b"x", len(body)) + _padded(body)


def raw_regular(name, data=b"", mode=0o644):
    return raw_header(name, b"0", len(data), mode=mode) + _padded(data)


def raw_directory(name, mode=0o755):
    return raw_header(name.rstrip("/") + "/", b"5", mode=mode)


def raw_hard_link_with_data(name, target, data):
    """A hard link whose pax size makes it carry `data` into the linked file."""
    return (raw_pax([("size", len(data))]) + raw_header(name, b"1", len(data), link=target)
            + _padded(data))


def raw_sparse(name, real_size, regions, region_size=1 << 20):
    """A GNU sparse 1.0 member declaring `real_size` bytes whose map lists
    `regions` blocks of data of `region_size` bytes each."""
    sparse_map = b"%d\n" % regions + b"".join(b"%d\n%d\n" % (i * region_size, region_size)
                                               for i in range(regions))
    data = _padded(sparse_map) + bytes(regions * region_size)
    return (raw_pax([("GNU.sparse.major", 1), ("GNU.sparse.minor", 0), ("GNU.sparse.name", name),
                     ("GNU.sparse.realsize", real_size)])
            + raw_header("GNUSparseFile.0/" + name.rsplit("/", 1)[-1], b"0", len(data)) + data)


def raw_tar_gz(*members):
    """The members, already as bytes, and the end of the archive, gzip-compressed."""
    return gzip.compress(b"".join(members) + bytes(1024))
