"""Runs a program under a seccomp filter that answers chosen system calls
with an error, as container runtimes do with calls their profile does not
know, then execs it:

    python3 refuse_calls.py openat2,renameat2 EPERM -- PROGRAM ARGS...

x86-64 only: the filter compares x86-64 call numbers, and lets every call
of another architecture through untouched.
"""

import ctypes
import errno
import os
import platform
import struct
import sys

CALL_NUMBERS = {"openat2": 437, "renameat2": 316, "inotify_init1": 294, "statx": 332,
                "copy_file_range": 326, "name_to_handle_at": 303}

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
AUDIT_ARCH_X86_64 = 0xC000003E
# struct seccomp_data: int nr; __u32 arch; ...
OFFSET_NR, OFFSET_ARCH = 0, 4
BPF_LD_W_ABS = 0x20
BPF_JEQ_K = 0x15
BPF_RET_K = 0x06


def supported():
    return sys.platform == "linux" and platform.machine() == "x86_64"


def instruction(code, jump_true, jump_false, k):
    return struct.pack("=HBBI", code, jump_true, jump_false, k)


def build_filter(numbers, error):
    """The BPF program: other architectures and other calls pass, each call
    in `numbers` returns -1 with errno `error`."""
    program = [
        instruction(BPF_LD_W_ABS, 0, 0, OFFSET_ARCH),
        instruction(BPF_JEQ_K, 1, 0, AUDIT_ARCH_X86_64),
        instruction(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW),
        instruction(BPF_LD_W_ABS, 0, 0, OFFSET_NR),
    ]
    for index, number in enumerate(numbers):
        # Past the remaining comparisons and the ALLOW to the ERRNO return.
        program.append(instruction(BPF_JEQ_K, len(numbers) - index, 0, number))
    program.append(instruction(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW))
    program.append(instruction(BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | error))
    return program


def install_filter(numbers, error):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong,
                           ctypes.c_ulong]
    program = build_filter(numbers, error)
    code = ctypes.create_string_buffer(b"".join(program))

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    fprog = SockFprog(len(program), ctypes.cast(code, ctypes.c_void_p))
    # Without NO_NEW_PRIVS only a privileged process may install a filter.
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_NO_NEW_PRIVS)")
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.addressof(fprog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_SECCOMP)")


def main(argv):
    if len(argv) < 4 or argv[2] != "--":
        sys.exit("usage: refuse_calls.py CALL[,CALL...] ERRNO -- PROGRAM ARGS...")
    numbers = [CALL_NUMBERS[name] for name in argv[0].split(",")]
    install_filter(numbers, getattr(errno, argv[1]))
    os.execv(argv[3], argv[3:])


if __name__ == "__main__":
    main(sys.argv[1:])
