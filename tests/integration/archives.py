"""gzip-compressed tar archives for end-to-end tests, built in memory.

`pack_directory` packs a tree from disk the way a backup holds it (links,
modes, times and hard links as they are). `tar_gz` writes members exactly
as listed, so an archive can hold what no honest packer writes: names that
climb out, absolute names, members below a link, links to system files,
FIFOs.

    content = tar_gz([directory("bottle"), regular("bottle/bottle.yml", "Name: x\\n"),
                      symlink("bottle/out", "/"), regular("bottle/out/evil")])
"""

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
